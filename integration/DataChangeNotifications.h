#ifndef KORVA_INTEGRATION_DATACHANGENOTIFICATIONS_H
#define KORVA_INTEGRATION_DATACHANGENOTIFICATIONS_H
// Data change notifications sent to a message broker, and the switch of
// external relationship notifications.
//
// This build has no change-notification producer: createDcnProducer only
// records that one was asked for (nothing is made, so notifications stay
// disabled), sendDcn never claims a message went out, and the summaries say
// that notifications are disabled.  External relationship notifications are
// a flag only.
//
// Catalogue ids: 7100-7199.

#include <string>

#include "general/catalogue.h"

class TokenReader;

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
KORVA_CATALOGUE(
    String_No_Dcn_Producer, 7106,
    "Data change notifications cannot be sent: this server has no message broker client");

class DataChangeNotifications {
public:
    // Asks for a producer for that broker and channel.  No producer can be
    // made in this build: the request is logged and notifications stay off.
    static void createDcnProducer(const std::string& brokerUri, const std::string& channelName);
    static void enableErns();
    // True when a producer exists, connected or not (never here).
    static bool areDcnsEnabled();
    // 0 no producer, 1 a producer that is not sending, 2 sending.
    static int getDcnEnableState();
    // Send one notification; false when nothing went out (a producer that is
    // not sending counts the message as lost).
    static bool sendDcn(TokenReader& reader);
    static bool sendDcn(const char* text);
    // Enables a producer that exists but is not sending (none here).
    static void initialiseDcnProducer();
    // The running state; both texts are empty while notifications are off.
    static void getNotificationSettings(bool& ernEnabled, bool& dcnEnabled, std::string& brokerUri,
                                        std::string& channelName);
    static std::string getDcnSettingsSummary();
    static std::string getErnSettingsSummary();

    // Notifications that could not be sent since the last successful send.
    static long lostNotificationCount();
    // Back to the initial state (for tests).
    static void reset();
};

#endif
