// Data change notifications without a message broker client: nothing is
// ever sent, and every summary says so.
#include "integration/DataChangeNotifications.h"

#include "database/dbbasics.h"
#include "general/debug.h"
#include "general/strings.h"

namespace {

bool ernsEnabled = false;
// What start-up asked for, so that the summaries can tell what a restart
// would change.
bool producerRequested = false;
std::string requestedBrokerUri;
std::string requestedChannelName;
long lostCount = 0;

bool storedIsTrue(const char* name)
{
    std::string value;
    return KorvadProtocol::db_setting_value(name, value) && value == "True";
}

std::string storedText(const char* name)
{
    std::string value;
    KorvadProtocol::db_setting_value(name, value);
    return value;
}

}  // namespace

void DataChangeNotifications::createDcnProducer(const std::string& brokerUri,
                                                const std::string& channelName)
{
    producerRequested = true;
    requestedBrokerUri = brokerUri;
    requestedChannelName = channelName;
    Debug::Logger::getLogger()->writeLn(
        Debug::Logger::LogAlways, "%s (Broker URI = '%s', Channel Name = '%s')",
        String_No_Dcn_Producer.text, brokerUri.c_str(), channelName.c_str());
}

void DataChangeNotifications::enableErns() { ernsEnabled = true; }

bool DataChangeNotifications::areDcnsEnabled() { return false; }

int DataChangeNotifications::getDcnEnableState() { return 0; }

bool DataChangeNotifications::sendDcn(TokenReader&)
{
    // No producer: notifications are off, nothing is counted as lost.
    return false;
}

bool DataChangeNotifications::sendDcn(const char*) { return false; }

void DataChangeNotifications::initialiseDcnProducer()
{
    // Only a producer that exists but is not sending can be enabled.
}

void DataChangeNotifications::getNotificationSettings(bool& ernEnabled, bool& dcnEnabled,
                                                      std::string& brokerUri,
                                                      std::string& channelName)
{
    ernEnabled = ernsEnabled;
    dcnEnabled = false;
    brokerUri.clear();
    channelName.clear();
}

std::string DataChangeNotifications::getDcnSettingsSummary()
{
    std::string summary = String_Dcn_Disabled.text;
    if (producerRequested) {
        summary += "\n";
        summary += String_No_Dcn_Producer.text;
    }
    // A restart would act on stored settings that differ from what this run
    // started with.
    const std::string storedUri = storedText("dcnBrokerUri");
    const std::string storedChannel = storedText("dcnChannelName");
    const bool wouldRequest =
        storedIsTrue("dcnEnabled") && !storedUri.empty() && !storedChannel.empty();
    bool pending = wouldRequest != producerRequested;
    if (!pending && wouldRequest)
        pending = storedUri != requestedBrokerUri || storedChannel != requestedChannelName;
    if (pending) {
        summary += "\n";
        summary += String_Restart_Pending.text;
    }
    return summary;
}

std::string DataChangeNotifications::getErnSettingsSummary()
{
    std::string summary = ernsEnabled ? String_Ern_Enabled.text : String_Ern_Disabled.text;
    if (storedIsTrue("ernEnabled") != ernsEnabled) {
        summary += "\n";
        summary += String_Restart_Pending.text;
    }
    return summary;
}

long DataChangeNotifications::lostNotificationCount() { return lostCount; }

void DataChangeNotifications::reset()
{
    ernsEnabled = false;
    producerRequested = false;
    requestedBrokerUri.clear();
    requestedChannelName.clear();
    lostCount = 0;
}
