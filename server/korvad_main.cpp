// korvad: the database server.
#include "server/korvad_startup.h"

int main(int argc, char** argv) { return KorvadProtocol::korvad_main(argc, argv); }
