// Start-up of the tool's runtime.
#include "admin/toolruntime.h"

#include "database/protocol.h"
#include "general/error.h"
#include "general/sys_if.h"

void korvactl_runtime_init()
{
    // Referencing one function of each replacement object links all of them
    // ahead of the server's builds in the libraries that follow.
    static void (*volatile anchors[])() = {
        reinterpret_cast<void (*)()>(&Str_Purge_Context),
        reinterpret_cast<void (*)()>(&sys_unix_do_popuser),
        &connection_shutdown,
    };
    (void)anchors;
    KorvadProtocol::dbp_setClientMode(true);
}
