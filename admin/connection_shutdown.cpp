// Run before every fatal exit of the tool: the server is told the session is
// over, so that it does not wait out the reconnect time-out.
#include "database/dbclient.h"
#include "general/error.h"

void connection_shutdown()
{
    // A fatal report from inside the Disconnect itself must not start another.
    static bool running = false;
    if (running) return;
    running = true;
    KorvadProtocol::db_client_disconnect();
    running = false;
}
