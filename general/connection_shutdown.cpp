// Hook run before every fatal exit.  The server has nothing to close; a
// program that must tell a peer goodbye links its own version of this file.
#include "general/error.h"

void connection_shutdown() {}
