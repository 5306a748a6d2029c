#ifndef KORVA_GENERAL_KORVAMESSAGING_H
#define KORVA_GENERAL_KORVAMESSAGING_H
// A text-message producer on one topic or queue of one AMQP 1.0 broker.
// Every broker failure comes back as a returned text (pooled, it stays
// valid) and a log line, never as an exception.
//
// The broker client runs on a thread of its own; every call here waits for
// it with a deadline (2 s to connect and open the link, 2 s per send, 1 s
// to close), so a broker that hangs never holds the caller longer.  A send
// counts as sent only when the broker accepted the message in time.
//
// Catalogue ids: 1940-1959.

#include <string>

#include "general/catalogue.h"

KORVA_CATALOGUE(String_Producer_Init_Named__s_s_s, 1940,
                "Initialising message producer '%s' (broker='%s', channel='%s')");
KORVA_CATALOGUE(String_Producer_Init__s_s, 1941,
                "Initialising message producer (broker='%s', channel='%s')");
KORVA_CATALOGUE(String_Producer_Init_Cms_Failed__s, 1942,
                "A CMS exception occurred initialising a message producer: '%s'");
KORVA_CATALOGUE(String_Producer_Init_Failed, 1943,
                "An exception occurred initialising a message producer");
KORVA_CATALOGUE(String_Producer_Cleanup_Named__s, 1944, "Cleaning up message producer '%s'");
KORVA_CATALOGUE(String_Producer_Cleanup, 1945, "Cleaning up message producer");
KORVA_CATALOGUE(String_Producer_Cleaned__d, 1946,
                "Message producer was cleaned up after sending %d text messages");
KORVA_CATALOGUE(String_Producer_Cleanup_Cms_Failed__s, 1947,
                "A CMS exception occurred cleaning up the message producer: '%s'");
KORVA_CATALOGUE(String_Producer_Cleanup_Failed, 1948,
                "An exception occurred cleaning up the message producer.");
KORVA_CATALOGUE(String_Producer_Sending_Named__s, 1949, "Sending a text message on producer '%s'");
KORVA_CATALOGUE(String_Producer_Sending, 1950, "Sending a text message");
KORVA_CATALOGUE(String_Producer_Sent, 1951, "Message sent");
KORVA_CATALOGUE(String_Producer_Send_Cms_Failed__s, 1952,
                "A CMS exception occurred sending a text message: '%s'");
KORVA_CATALOGUE(String_Producer_Send_Failed, 1953,
                "An unexpected exception occurred sending a text message");
KORVA_CATALOGUE(String_Producer_Creating_Topic, 1954, "Creating topic");
KORVA_CATALOGUE(String_Producer_Creating_Queue, 1955, "Creating queue");
KORVA_CATALOGUE(String_Producer_Initialised, 1956, "Producer initialised");

namespace KORVAMessaging {

class GenericMessageProducerImpl;

class GenericMessageProducer {
public:
    // Tries to connect at once; a producer whose broker cannot be reached
    // is made all the same, not enabled.  name is used in log lines only.
    GenericMessageProducer(const std::string& brokerUri, const std::string& channelName,
                           bool useTopic, const char* name);
    ~GenericMessageProducer();
    GenericMessageProducer(const GenericMessageProducer&) = delete;
    GenericMessageProducer& operator=(const GenericMessageProducer&) = delete;

    // Null on success or when already in that state, else the error text.
    const char* setEnabled(bool enabled);
    // Null when the broker accepted the message, and also when the producer
    // is not enabled or the text is blank (nothing sent: see
    // getNumberOfTextMessages); else the error text, and the producer is no
    // longer enabled.
    const char* sendTextMessage(const std::string& text);

    bool isEnabled() const;
    const std::string& getBrokerUri() const;
    const std::string& getChannelName() const;
    bool getUsingTopic() const;
    bool getUsingQueue() const;
    // Messages the broker accepted since construction.
    int getNumberOfTextMessages() const;

private:
    GenericMessageProducerImpl* impl;
};

// The broker URI with any password replaced by "****", for log lines.
std::string maskedUri(const std::string& uri);

}  // namespace KORVAMessaging

#endif
