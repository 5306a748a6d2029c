/*
 * Takes the reports of a job's program and passes them on to the session that waits for the job.
 * progress() compares the job's answer and then notes the job in the connection's notifyJob;
 * completion() demands that note, so an accepted progress report has to come first. Both look up
 * the waiting session by connection id and change it directly: its progress, its parked reply and
 * its state. A failed check goes through refuse(), which halts the reporting connection.
 */
#include "server/servernotify.h"

#include <string>

#include "database/filecache.h"
#include "general/debug.h"
#include "general/strings.h"
#include "server/korvad.h"
#include "server/protoper.h"
#include "server/serverarchive.h"

namespace KorvadProtocol {

namespace {

Debug::Logger* logger() { return Debug::Logger::getLogger(); }

// Compares without stopping at the first difference.
bool sameAnswer(const std::string& expected, const char* given)
{
    const std::string g = given ? given : "";
    // A job without an answer matches nothing, not even an empty string. Equal lengths are also
    // what keeps the loop's index within both strings.
    if (expected.empty() || expected.size() != g.size()) return false;
    unsigned char diff = 0;
    // Differing bits pile up in diff: 'a' against 'b' adds 0x03, and no later byte can clear it.
    for (size_t i = 0; i < g.size(); ++i) diff |= static_cast<unsigned char>(expected[i] ^ g[i]);
    return diff == 0;
}

const char* refuse(Process* session, const char* text)
{
    session->state = PROC_HALTED;
    return text;
}

// The session the job runs for, when it waits for one.
Process* target(int connectionId)
{
    Process* t = db_proc_from_procid(connectionId);
    // Waiting alone is not enough: the session must be waiting for a child job, because
    // completion() goes on to use its deferredData.jobStatus.
    if (!t || t->state != PROC_WAIT_CHILD || t->deferredKind != DeferredChildJob) return nullptr;
    return t;
}

const char* progress(dbp_packet* request, Process* session)
{
    int connectionId = 0, value = 0;
    char* answer = nullptr;
    if (request->argCount != 3 || !dbp_getIntegerArg(request, 0, &connectionId) ||
        !dbp_getIntegerArg(request, 1, &value) || !dbp_getStringArg(request, 2, &answer))
        return refuse(session, String_Protocol_Argument_Error.text);
    if (!sameAnswer(db_job_answer(connectionId), answer)) {
        // Remembered on the connection, so that a later log line can tell that the handshake
        // failed.
        session->handshakeFailed = 1;
        logger()->write(Debug::Logger::LogAlways, "ERROR during Notify Progress; %s; %s; %s\n",
                        String_Protocol_Argument_Error.text, "Handshake failed",
                        session->getLogDescription().c_str());
        return refuse(session, String_Protocol_Argument_Error.text);
    }
    // Looked up only after the answer has matched, so a wrong answer gets the same error whether
    // or not such a session is waiting.
    Process* t = target(connectionId);
    if (!t) return refuse(session, String_Unknown_Sub_Process_Notify.text);
    session->challengePending = 0;
    // This is the proof that completion() asks for, and it holds for this one job only.
    session->notifyJob = connectionId;
    t->progress = value;
    zipProgress(t);
    session->state = PROC_RUNNING;
    // Each notify request is numbered 0, so the expected number is set back for the next one.
    session->expectedRequestSeq = 0;
    return nullptr;
}

const char* completion(dbp_packet* request, Process* session)
{
    // 'A' brings a result flag and two 64-bit values; 'C' has only a message and the id, and its
    // success is read from the message being void.
    const bool sized = request->packetType == 'A';
    int ok = 0, connectionId = 0;
    char* message = nullptr;
    long long first = 0, second = 0;
    bool read;
    if (sized)
        read = request->argCount == 5 && dbp_getIntegerArg(request, 0, &ok) &&
               dbp_getIntegerArg(request, 1, &connectionId) &&
               dbp_getStringArg(request, 2, &message) && dbp_getInteger64Arg(request, 3, &first) &&
               dbp_getInteger64Arg(request, 4, &second);
    else
        read = request->argCount == 2 && dbp_getStringArg(request, 0, &message) &&
               dbp_getIntegerArg(request, 1, &connectionId);
    if (!read) return refuse(session, String_Protocol_Argument_Error.text);
    if (!sized) ok = isvoid(message) ? 1 : 0;
    // Only the connection that proved itself for this job may end it.
    if (session->notifyJob != connectionId || db_job_answer(connectionId).empty()) {
        logger()->write(Debug::Logger::LogAlways, "ERROR during Notify completion; %s; %s; %s\n",
                        String_Protocol_Argument_Error.text, "no job answer shown",
                        session->getLogDescription().c_str());
        return refuse(session, String_Protocol_Argument_Error.text);
    }
    Process* t = target(connectionId);
    if (!t) return refuse(session, String_Unknown_Sub_Process_Notify.text);
    // A reference, so the assignment below changes the waiting session itself.
    int& status = t->deferredData.jobStatus;
    // With its client gone there is nobody to answer, so the session is ended and its parked reply
    // left alone.
    if (status == ChildJobClientGone) {
        t->state = PROC_HALTED;
    } else {
        if (!ok)
            t->parkedReply = serverBadPacket(
                t->parkedReply, db_job_message_for_client(message ? message : "").c_str());
        // Moving from running to finished lets the session be woken, and runnable_procs be raised,
        // only once for a job.
        if (status == ChildJobRunning) {
            status = ChildJobFinished;
            t->state = PROC_RUNNING;
            ++runnable_procs;
            if (ok && sized && t->parkedReply) {
                dbp_addInteger64Arg(t->parkedReply, first);
                dbp_addInteger64Arg(t->parkedReply, second);
            } else if (ok) {
                // Without values of its own the reply would go out short.
                db_complete_job_reply(t);
            }
            // The session may end before the program exits.
            db_detach_jobs(t, ok != 0);
        }
    }
    // A completion is the last report, so this connection ends too, but without an error text.
    session->state = PROC_HALTED;
    return nullptr;
}

// No shutdown key is ever configured, so no answer is accepted: a peer that
// can compute the encoding of a key of its choosing must not stop the server.
const char* shutdown(dbp_packet* request, Process* session)
{
    if (request->argCount != 2) return refuse(session, String_Protocol_Argument_Error.text);
    logger()->write(Debug::Logger::LogAlways, "ERROR during Notify Shutdown; %s; %s; %s\n",
                    String_Protocol_Argument_Error.text,
                    session->handshakeFailed ? "Handshake failed" : "",
                    session->getLogDescription().c_str());
    return refuse(session, String_Protocol_Argument_Error.text);
}

}  // namespace

const char* serverProcessNotifyPacket(dbp_packet* request, Process* session)
{
    // Tested here because refuse() writes to the session.
    if (!request || !session) return String_Protocol_Argument_Error.text;
    switch (request->packetType) {
    case 'P': return progress(request, session);
    case 'A':
    case 'C': return completion(request, session);
    case 'S': return shutdown(request, session);
    default: return refuse(session, String_Protocol_Error.text);
    }
}

}  // namespace KorvadProtocol
