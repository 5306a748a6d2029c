// Data change notifications through the broker producer: the retry rule,
// the lost count and its report, the XML built from a commit's request.
#include "integration/DataChangeNotifications.h"

#include "database/ItemVersion.h"
#include "database/TokenReader.h"
#include "database/dbbasics.h"
#include "database/readgate.h"
#include "database/tokens.h"
#include "general/KORVAMessaging.h"
#include "general/buffer.h"
#include "general/debug.h"
#include "general/korva_time.h"
#include "general/notification_text.h"
#include "general/strings.h"
#include "generic/Message.h"

// Owned by this class: made in createDcnProducer, destroyed in deleteDcnProducer. The state is
// worked out from this pointer by getDcnEnableState on each call, so null alone means
// notifications are off and no separate flag has to be kept in step.
KORVAMessaging::GenericMessageProducer* DataChangeNotifications::dcnProducer = nullptr;
// Zero also has a meaning for the retry rule: while nothing has been lost,
// checkDcnProducerBeforeSend connects without waiting out the minute.
int DataChangeNotifications::numberOfFailedDcns = 0;
time_t DataChangeNotifications::timeOfLastInitialisationAttempt = 0;
bool DataChangeNotifications::ernEnabled = false;

namespace {

// A loss was logged at the always-shown level since the last accepted send.
bool lossLogged = false;

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

std::string storedText(const char* name)
{
    std::string value;
    KorvadProtocol::db_setting_value(name, value);
    return value;
}

std::string withPending(std::string summary, bool pending)
{
    if (pending) {
        summary += "\n";
        summary += String_Restart_Pending.text;
    }
    return summary;
}

// A refusal of one item of a request stream: it fails the whole stream.
struct ItemRefused {
    std::string text;
};

// Formats with a single %s, such as String_Dcn_Bad_Directory__s, leave b at its empty default.
std::string refusal(const char* format, const std::string& a, const std::string& b = "")
{
    std::string text;
    StringSprl(text, format, a.c_str(), b.c_str());
    return text;
}

// The item directory of a request, confined to the data directory.
std::string confinedDirectory(const std::string& directory)
{
    std::string normalised;
    // The NUL test comes first because c_str() ends at the first NUL: of "a", NUL, "../b" only "a"
    // would reach the path check, while the rest stayed in the string.
    if (directory.find('\0') != std::string::npos ||
        KorvadProtocol::db_confine_path(directory.c_str(), normalised) || normalised.empty())
        throw ItemRefused{refusal(String_Dcn_Bad_Directory__s.text, directory)};
    return normalised;
}

// Called right after an ItemVersion is built and before it is bumped or put in a message, so a
// version that could not be read is neither written back nor announced.
void checkLoaded(const ItemVersion& version, const std::string& directory)
{
    if (!version.getLoadError().empty())
        throw ItemRefused{
            refusal(String_Dcn_Version_Unreadable__s_s.text, directory, version.getLoadError())};
}

// The module-save element holds its text as it is: only XML content that
// stands on its own, so that no text closes the element and adds items.
void checkAbsnos(const std::string& absnos, const std::string& directory)
{
    if (!xml_content_well_formed(absnos))
        throw ItemRefused{refusal(String_Dcn_Bad_Absnos__s.text, directory)};
}

}  // namespace

// Walks the request with the same grammar as sendDcn(TokenReader&) but changes no version and
// sends nothing. The two loops must be kept in step: an item kind known to only one of them would
// end the other's loop early.
const char* DataChangeNotifications::checkDcnRequest(const char* text)
{
    if (Str_Null(text)) return nullptr;
    // Only the module-save texts are judged here; a stream that cannot be
    // read loses its notification after the commit, as before.
    try {
        std::string copy(text);
        TokenReader reader(copy);
        if (!reader.is(T_DcnMessages)) return nullptr;
        reader.skip();
        for (;;) {
            const bool container = reader.is(T_DcnContainer);
            if (!container && !reader.is(T_DcnModuleSave)) break;
            reader.skip();
            const std::string directory = reader.expectString(T_Directory);
            reader.expectString(T_Uri);
            // Both item kinds start with Directory and Uri; only a module save carries a third
            // string, which has to be consumed before the end token.
            if (!container) checkAbsnos(reader.expectString(T_DcnAbsnos), directory);
            reader.expectEndToken();
        }
    } catch (const ItemRefused& refused) {
        // The text is copied out because the caught object, and its string with it, is gone once
        // the handler returns.
        return Str_Save_Ex(nullptr, refused.text.c_str());
    } catch (const Message&) {}
    return nullptr;
}

// Counts first, so the repeated message includes the present loss: three losses in a row from zero
// give one line at LogAlways, then lines with 2 and 3 at LogMinimal. Returns its argument so that
// callers can count and report in one statement.
const char* DataChangeNotifications::lost(const char* why)
{
    ++numberOfFailedDcns;
    if (!lossLogged)
        logger()->writeLn(Debug::Logger::LogAlways, String_Dcn_Lost__s.text, why);
    else
        logger()->writeLn(Debug::Logger::LogMinimal, String_Dcn_Lost_Again__d_s.text,
                          numberOfFailedDcns, why);
    lossLogged = true;
    return why;
}

// Only re-arms the loud log line. The count stays until initialiseDcnProducer has its report
// accepted or the producer is deleted.
void DataChangeNotifications::sent() { lossLogged = false; }

void DataChangeNotifications::createDcnProducer(const std::string& brokerUri,
                                                const std::string& channelName)
{
    if (dcnProducer && dcnProducer->getBrokerUri() == brokerUri &&
        dcnProducer->getChannelName() == channelName)
        return;
    // Reached when either value differs. The lost count belongs to the old broker and channel, so
    // it goes with the old producer.
    deleteDcnProducer();
    dcnProducer = new KORVAMessaging::GenericMessageProducer(brokerUri, channelName, true,
                                                             String_Dcn_Producer_Name.text);
    timeOfLastInitialisationAttempt = ServerTime::timestamp();
}

void DataChangeNotifications::deleteDcnProducer()
{
    // Deleting null is harmless, so this may run with notifications already off. The pointer must
    // be nulled, since every state query looks at it.
    delete dcnProducer;
    dcnProducer = nullptr;
    numberOfFailedDcns = 0;
    lossLogged = false;
}

int DataChangeNotifications::getDcnEnableState()
{
    if (!dcnProducer) return 0;
    return dcnProducer->isEnabled() ? 2 : 1;
}

bool DataChangeNotifications::areDcnsEnabled() { return getDcnEnableState() != 0; }

void DataChangeNotifications::initialiseDcnProducer()
{
    if (getDcnEnableState() != 1) return;
    // setEnabled gives a false value on success, hence the negation. The report leaves before the
    // message whose sending led here; with 3 lost it holds one dcmissed element with count 3.
    if (!dcnProducer->setEnabled(true) && numberOfFailedDcns >= 1) {
        std::string report = String_DCN_Message_Open.text;
        StringSprl(report, String_DCN_Missed__d.text, numberOfFailedDcns);
        report += String_DCN_Message_Close.text;
        // The count goes only once its report was taken; a failed report
        // leaves the producer not sending, and the count for the next one.
        if (!dcnProducer->sendTextMessage(report)) {
            numberOfFailedDcns = 0;
            sent();
        }
    }
    // Set whether or not the connection came up, so that a failed attempt also starts a new wait.
    timeOfLastInitialisationAttempt = ServerTime::timestamp();
}

int DataChangeNotifications::checkDcnProducerBeforeSend()
{
    const int state = getDcnEnableState();
    if (state != 1) return state;
    // With a loss counted and the last attempt at second 1000, a send at 1059 does not reconnect
    // and one at 1060 does.
    if (ServerTime::timestamp() - timeOfLastInitialisationAttempt >= 60 || numberOfFailedDcns == 0)
        initialiseDcnProducer();
    // Asked again because the attempt may have moved the producer from state 1 to 2.
    return getDcnEnableState();
}

const char* DataChangeNotifications::sendText(const char* text)
{
    // A blank text is never sent nor counted, and costs no connection attempt.
    if (isvoid(text)) return nullptr;
    const int state = checkDcnProducerBeforeSend();
    if (state == 0) return nullptr;
    if (state == 1) return lost(String_Dcn_Not_Sending_Lost.text);
    // sendTextMessage returns null on acceptance, otherwise the reason, which lost() counts and
    // passes on to the caller.
    if (const char* failed = dcnProducer->sendTextMessage(text)) return lost(failed);
    sent();
    return nullptr;
}

const char* DataChangeNotifications::sendDcn(const std::string& text)
{
    return sendText(text.c_str());
}

const char* DataChangeNotifications::sendDcn(const char* text) { return sendText(text); }

const char* DataChangeNotifications::sendDcn(TokenReader& reader)
{
    // Decided before the stream is read: unless the producer is sending, no container version is
    // bumped or saved.
    const int state = checkDcnProducerBeforeSend();
    if (state == 0) return nullptr;
    if (state == 1) return lost(String_Dcn_Not_Sending_Lost.text);
    std::string message;
    int items = 0;
    try {
        if (!reader.is(T_DcnMessages)) return nullptr;
        reader.skip();
        // All items are gathered into one message that is sent once, after the loop. A refused
        // item therefore loses the whole message, though containers handled before it keep their
        // saved versions.
        message = String_DCN_Message_Open.text;
        for (;;) {
            if (reader.is(T_DcnContainer)) {
                reader.skip();
                const std::string directory = reader.expectString(T_Directory);
                const std::string uri = reader.expectString(T_Uri);
                const std::string item = confinedDirectory(directory);
                ItemVersion version(item.c_str());
                checkLoaded(version, directory);
                // The order matters: bump, save, tell the gate, then format. The gate and the
                // message thus only get a version that was stored, and the message carries the new
                // sequence.
                ++version;
                if (const char* failed = version.save())
                    throw ItemRefused{
                        refusal(String_Dcn_Version_Unsaved__s_s.text, directory, failed)};
                KorvadProtocol::db_gate_version_told(item, version);
                // The URI lands inside an XML attribute and is escaped. The absnos text of a
                // module save is inserted raw as element content, which is why checkAbsnos must
                // pass first.
                StringSprl(message, String_DCN_Container__s_s_d.text, xml_escaped(uri).c_str(),
                           version.getBase16().c_str(), version.getTimestamp());
                reader.expectEndToken();
            } else if (reader.is(T_DcnModuleSave)) {
                reader.skip();
                const std::string directory = reader.expectString(T_Directory);
                const std::string uri = reader.expectString(T_Uri);
                const std::string absnos = reader.expectString(T_DcnAbsnos);
                checkAbsnos(absnos, directory);
                const std::string item = confinedDirectory(directory);
                // Unlike a container, a module save is not bumped here; it announces the version
                // already published.
                ItemVersion version(item.c_str());
                checkLoaded(version, directory);
                // Not a commit's bump whose renames are still under way.
                KorvadProtocol::db_gate_published_version(item, version);
                StringSprl(message, String_DCN_ModuleSave__s_s_d_s.text, xml_escaped(uri).c_str(),
                           version.getBase16().c_str(), version.getTimestamp(), absnos.c_str());
                reader.expectEndToken();
            } else {
                break;
            }
            ++items;
        }
    } catch (const ItemRefused& refused) {
        return lost(Str_Save_Ex(nullptr, refused.text.c_str()));
    } catch (const Message& failure) {
        return lost(Str_Save_Ex(nullptr, failure.getEntryText(-1).c_str()));
    }
    // A stream that opens but names no item is not a loss and sends nothing.
    if (items == 0) return nullptr;
    message += String_DCN_Message_Close.text;
    if (const char* failed = dcnProducer->sendTextMessage(message)) return lost(failed);
    sent();
    return nullptr;
}

void DataChangeNotifications::getNotificationSettings(bool& ernFlag, bool& dcnFlag,
                                                      std::string& brokerUri,
                                                      std::string& channelName)
{
    ernFlag = ernEnabled;
    dcnFlag = areDcnsEnabled();
    if (dcnFlag) {
        brokerUri = dcnProducer->getBrokerUri();
        channelName = dcnProducer->getChannelName();
    } else {
        // Cleared so that a caller reusing its strings does not read an earlier broker as the
        // current one.
        brokerUri.clear();
        channelName.clear();
    }
}

std::string DataChangeNotifications::getDcnSettingsSummary()
{
    const std::string enabled = storedText("dcnEnabled");
    const std::string uri = storedText("dcnBrokerUri");
    const std::string channel = storedText("dcnChannelName");
    const int state = getDcnEnableState();
    if (state == 0) {
        // Pending exactly when a restart would make a producer.
        return withPending(String_Dcn_Disabled.text,
                           enabled == "True" && !uri.empty() && !channel.empty());
    }
    std::string summary;
    StringSprl(summary,
               state == 2 ? String_Dcn_Enabled__s_s.text : String_Dcn_Not_Sending__s_s.text,
               dcnProducer->getBrokerUri().c_str(), dcnProducer->getChannelName().c_str());
    // Compares the running producer with the stored settings: running on channel A while B is
    // stored shows a pending restart, as does a stored switch other than "True".
    return withPending(summary, enabled != "True" || uri != dcnProducer->getBrokerUri() ||
                                    channel != dcnProducer->getChannelName());
}

std::string DataChangeNotifications::getErnSettingsSummary()
{
    const std::string stored = storedText("ernEnabled");
    if (ernEnabled) return withPending(String_Ern_Enabled.text, stored != "True");
    return withPending(String_Ern_Disabled.text, stored == "True");
}

void DataChangeNotifications::enableErns() { ernEnabled = true; }

bool DataChangeNotifications::areErnsEnabled() { return ernEnabled; }

// The count and the log state are already cleared by deleteDcnProducer; the last two fields are
// not, so they are cleared here.
void DataChangeNotifications::reset()
{
    deleteDcnProducer();
    ernEnabled = false;
    timeOfLastInitialisationAttempt = 0;
}
