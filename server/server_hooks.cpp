// The storage layer's way back into the server.
#include "server/korvad.h"

namespace KorvadProtocol {

void installServerSessionHooks() {}

} // namespace KorvadProtocol
