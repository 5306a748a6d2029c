#ifndef KORVA_INTEGRATION_DATACHANGENOTIFICATIONS_H
#define KORVA_INTEGRATION_DATACHANGENOTIFICATIONS_H
// Data change notifications sent to a message broker topic, and the switch
// of external relationship notifications.
//
// The producer is made at start-up.  When it cannot send, notifications are
// counted as lost (never queued), a new connection is tried at most once a
// minute after the first loss, and the first message after reconnecting
// reports how many were lost.  Everything runs on the main thread; the
// producer bounds every broker call with a deadline.
//
// Catalogue ids: 7100-7199.

#include <ctime>
#include <string>

#include "general/catalogue.h"

class TokenReader;

namespace KORVAMessaging {
class GenericMessageProducer;
}

KORVA_CATALOGUE(String_Dcn_Disabled, 7100, "Data Change Notifications are currently disabled.");
KORVA_CATALOGUE(
    String_Dcn_Enabled__s_s, 7101,
    "Data Change Notifications are currently enabled (Broker URI = '%s', Channel Name = '%s').");
KORVA_CATALOGUE(
    String_Dcn_Not_Sending__s_s, 7102,
    "Data Change Notifications are currently enabled but not sending (Broker URI = '%s', "
    "Channel Name = '%s').");
KORVA_CATALOGUE(String_Restart_Pending, 7103, "There is a server restart pending.");
KORVA_CATALOGUE(String_Ern_Enabled, 7104,
                "External Relationship Notifications are currently enabled.");
KORVA_CATALOGUE(String_Ern_Disabled, 7105,
                "External Relationship Notifications are currently disabled.");
KORVA_CATALOGUE(String_DCN_Missed__d, 7106, "<dcmissed count=\"%d\" />");
KORVA_CATALOGUE(String_DCN_Container__s_s_d, 7107,
                "<dc uri=\"%s\" uwqSequence=\"%s\" uwqTimestamp=\"%d\" ><invalidation "
                "name=\"unnamed\" /></dc>");
KORVA_CATALOGUE(String_DCN_ModuleSave__s_s_d_s, 7108,
                "<dcset uri=\"%s\" uwqSequence=\"%s\" uwqTimestamp=\"%d\" >%s</dcset>");
KORVA_CATALOGUE(String_Dcn_Producer_Name, 7109, "Data Change Notifications");
KORVA_CATALOGUE(String_Dcn_Not_Sending_Lost, 7110,
                "Data change notifications are not being sent: the notification was lost");
KORVA_CATALOGUE(String_Dcn_Lost__s, 7111, "Data change notification lost: %s");
KORVA_CATALOGUE(String_Dcn_Lost_Again__d_s, 7112,
                "Data change notification lost (%d lost since the last one sent): %s");
KORVA_CATALOGUE(String_Dcn_Bad_Directory__s, 7113,
                "Data change notification refused: directory '%s' is not inside the database");
KORVA_CATALOGUE(String_Dcn_Version_Unreadable__s_s, 7114,
                "Data change notification refused: the version of '%s' cannot be read: %s");
KORVA_CATALOGUE(String_Dcn_Version_Unsaved__s_s, 7115,
                "Data change notification refused: the version of '%s' cannot be saved: %s");
KORVA_CATALOGUE(String_Dcn_Bad_Absnos__s, 7116,
                "Data change notification refused: the DcnAbsnos text of '%s' is not "
                "well-formed XML content");

class DataChangeNotifications {
public:
    // The producer; null while notifications are off.
    static KORVAMessaging::GenericMessageProducer* dcnProducer;
    // Lost since the last accepted dcmissed report or the producer's creation.
    static int numberOfFailedDcns;
    // Server clock of the last creation or connection attempt.
    static time_t timeOfLastInitialisationAttempt;
    static bool ernEnabled;

    // Keeps the producer when both values match, else makes a new one (which
    // tries to connect at once).
    static void createDcnProducer(const std::string& brokerUri, const std::string& channelName);
    // Deletes the producer and forgets the lost count.
    static void deleteDcnProducer();
    // 0 no producer, 1 a producer that is not sending, 2 sending.
    static int getDcnEnableState();
    // A producer exists, connected or not.
    static bool areDcnsEnabled();
    // In state 1: connects, and reports what was lost meanwhile.
    static void initialiseDcnProducer();
    // The retry rule; the state to send in.
    static int checkDcnProducerBeforeSend();

    // Null when the message was accepted by the broker or nothing had to be
    // sent; otherwise why not (the notification is then counted as lost).
    static const char* sendDcn(const std::string& text);
    static const char* sendDcn(const char* text);
    // Builds the message from a notification request stream (after a commit):
    // bumps the versions of the containers named and sends their items.
    static const char* sendDcn(TokenReader& reader);
    // Before a commit: null, or why its notification request is refused (a
    // DcnAbsnos text that is not well-formed XML content on its own).  The
    // text is pooled.
    static const char* checkDcnRequest(const char* text);

    // The running state; both texts are empty while notifications are off.
    static void getNotificationSettings(bool& ernFlag, bool& dcnFlag, std::string& brokerUri,
                                        std::string& channelName);
    static std::string getDcnSettingsSummary();
    static std::string getErnSettingsSummary();
    static void enableErns();
    static bool areErnsEnabled();

    static long lostNotificationCount() { return numberOfFailedDcns; }
    // Back to the initial state (for tests).
    static void reset();

private:
    static const char* lost(const char* why);
    static void sent();
    static const char* sendText(const char* text);
};

#endif
