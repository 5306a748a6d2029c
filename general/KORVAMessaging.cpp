// The text-message producer over the broker client: every failure becomes
// a pooled text, a log line and a clean-up.
#include "general/KORVAMessaging.h"

#include <cstdlib>

#include "general/BrokerClient.h"
#include "general/buffer.h"
#include "general/debug.h"
#include "general/strings.h"

namespace KORVAMessaging {

class GenericMessageProducerImpl {
public:
    broker::Destination* destination = nullptr;
    broker::MessageProducer* producer = nullptr;
    broker::Session* session = nullptr;
    broker::Connection* connection = nullptr;
    std::string brokerUri;
    std::string channelName;
    std::string name;
    bool useTopic = true;
    int textMessageCount = 0;

    const char* enable();
    void cleanup();
    const char* send(const std::string& text);
};

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// Logs the text (as text, never as a format) and pools it.
const char* failure(const std::string& text)
{
    logger()->writeLn(Debug::Logger::LogAlways, "%s", text.c_str());
    return Str_Save_Ex(nullptr, text.c_str());
}

std::string formatted(const char* format, const std::string& value)
{
    std::string text;
    StringSprl(text, format, value.c_str());
    return text;
}

std::string envText(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string maskedUri(const std::string& uri)
{
    // scheme://user:password@host: only the password goes.
    std::string masked = uri;
    std::size_t from = 0;
    while ((from = masked.find("://", from)) != std::string::npos) {
        from += 3;
        const std::size_t end = masked.find_first_of("/,)?", from);
        const std::size_t at = masked.rfind('@', end == std::string::npos ? masked.size() : end);
        if (at == std::string::npos || at < from) continue;
        const std::size_t colon = masked.find(':', from);
        if (colon == std::string::npos || colon > at) continue;
        masked.replace(colon + 1, at - colon - 1, "****");
    }
    return masked;
}

const char* GenericMessageProducerImpl::enable()
{
    const std::string shownUri = maskedUri(brokerUri);
    if (isvoid(name))
        logger()->writeLn(Debug::Logger::LogMinimal, String_Producer_Init__s_s.text,
                          shownUri.c_str(), channelName.c_str());
    else
        logger()->writeLn(Debug::Logger::LogMinimal, String_Producer_Init_Named__s_s_s.text,
                          name.c_str(), shownUri.c_str(), channelName.c_str());
    std::string error;
    try {
        const broker::Endpoint endpoint =
            broker::endpointFor(brokerUri, envText("KORVADCNUSER"), envText("KORVADCNPASSWORD"));
        connection = new broker::Connection(endpoint, broker::Limits());
        session = connection->createSession();
        if (useTopic) {
            logger()->writeLn(6, "%s", String_Producer_Creating_Topic.text);
            destination = session->createTopic(channelName);
        } else {
            logger()->writeLn(6, "%s", String_Producer_Creating_Queue.text);
            destination = session->createQueue(channelName);
        }
        producer = session->createProducer(*destination);
        logger()->writeLn(6, "%s", String_Producer_Initialised.text);
        return nullptr;
    } catch (const broker::BrokerException& e) {
        error = formatted(String_Producer_Init_Cms_Failed__s.text, maskedUri(e.what()));
    } catch (...) {
        error = String_Producer_Init_Failed.text;
    }
    const char* text = failure(error);
    cleanup();
    return text;
}

void GenericMessageProducerImpl::cleanup()
{
    if (isvoid(name))
        logger()->writeLn(6, "%s", String_Producer_Cleanup.text);
    else
        logger()->writeLn(6, String_Producer_Cleanup_Named__s.text, name.c_str());
    try {
        delete destination;
        destination = nullptr;
        delete producer;
        producer = nullptr;
        if (session) session->close();
        if (connection) connection->close();
        logger()->writeLn(6, String_Producer_Cleaned__d.text, textMessageCount);
    } catch (const broker::BrokerException& e) {
        failure(formatted(String_Producer_Cleanup_Cms_Failed__s.text, e.what()));
    } catch (...) {
        failure(String_Producer_Cleanup_Failed.text);
    }
    // What is left holds no broker resource any more (an unanswered close
    // was abandoned), so it is freed rather than leaked.
    delete destination;
    delete producer;
    delete session;
    delete connection;
    destination = nullptr;
    producer = nullptr;
    session = nullptr;
    connection = nullptr;
}

const char* GenericMessageProducerImpl::send(const std::string& text)
{
    if (!producer || isvoid(text)) return nullptr;
    if (isvoid(name))
        logger()->writeLn(10, "%s", String_Producer_Sending.text);
    else
        logger()->writeLn(10, String_Producer_Sending_Named__s.text, name.c_str());
    logger()->writeLn(10, "%s", text.c_str());
    std::string error;
    try {
        broker::TextMessage message(text);
        producer->send(message);
        ++textMessageCount;
        logger()->writeLn(10, "%s", String_Producer_Sent.text);
        return nullptr;
    } catch (const broker::BrokerException& e) {
        error = formatted(String_Producer_Send_Cms_Failed__s.text, e.what());
    } catch (...) {
        error = String_Producer_Send_Failed.text;
    }
    const char* result = failure(error);
    cleanup();
    return result;
}

GenericMessageProducer::GenericMessageProducer(const std::string& brokerUri,
                                               const std::string& channelName, bool useTopic,
                                               const char* name)
    : impl(new GenericMessageProducerImpl)
{
    impl->brokerUri = brokerUri;
    impl->channelName = channelName;
    impl->name = name ? name : "";
    impl->useTopic = useTopic;
    setEnabled(true);
}

GenericMessageProducer::~GenericMessageProducer()
{
    setEnabled(false);
    delete impl;
}

const char* GenericMessageProducer::setEnabled(bool enabled)
{
    if (enabled == isEnabled()) return nullptr;
    if (enabled) return impl->enable();
    impl->cleanup();
    return nullptr;
}

const char* GenericMessageProducer::sendTextMessage(const std::string& text)
{
    return impl->send(text);
}

bool GenericMessageProducer::isEnabled() const { return impl->producer != nullptr; }
const std::string& GenericMessageProducer::getBrokerUri() const { return impl->brokerUri; }
const std::string& GenericMessageProducer::getChannelName() const { return impl->channelName; }
bool GenericMessageProducer::getUsingTopic() const { return impl->useTopic; }
bool GenericMessageProducer::getUsingQueue() const { return !impl->useTopic; }
int GenericMessageProducer::getNumberOfTextMessages() const { return impl->textMessageCount; }

}  // namespace KORVAMessaging
