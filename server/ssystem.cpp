// Child processes of the server (first cut: nothing is started yet).
#include "server/ssystem.h"

namespace KorvadProtocol {

ChildEntry children[MAX_CHILDREN];
volatile sig_atomic_t children_exited = 0;

const char* serverExecute(Process*, ChildCallback, cb_param_t, ChildFunction, void*,
                          const std::vector<std::string>*, const std::string&)
{
    return String_Fork_Failed.text;
}

const char* serverFork(Process* session, ChildCallback callback, cb_param_t param,
                       ChildFunction function, void* argument)
{
    return serverExecute(session, callback, param, function, argument, nullptr, "");
}

const char* serverSystem(const std::vector<std::string>& args, Process* session, cb_param_t param,
                         ChildCallback callback, const std::string& workingDirectory)
{
    return serverExecute(session, callback, param, nullptr, nullptr, &args, workingDirectory);
}

void vrn_signal(int, void (*)(int)) {}
void server_child_handle(int) {}
void server_child_cleanup() {}
int server_child_count() { return 0; }

} // namespace KorvadProtocol
