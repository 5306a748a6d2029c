#ifndef KORVA_SERVER_SERVERARCHIVE_H
#define KORVA_SERVER_SERVERARCHIVE_H
// Archive requests (class 'B') and the zip and unzip jobs behind them.
//
// Archiving and restoring run in the programs etc/zip and etc/unzip under
// the server's home directory, as child jobs of the session: the request
// is answered when the job has ended, while the program reports progress
// and completion on a connection of its own (Notify, servernotify.h).
//
// Every path a request names goes through serv_client_path.  Argument
// vectors are built one element per value, so no value is ever split or
// read by a shell.  Each job gets an answer of its own, made from the
// server's notify key and a fresh key, passed in the program's environment
// (KORVA_JOB_ANSWER), never on its command line; the server accepts a
// job's completion only on a connection that has shown that answer.

#include <string>

#include "database/protocol.h"
#include "general/catalogue.h"

namespace KorvadProtocol {

class Process;

KORVA_CATALOGUE(String_File_Exists_On_Server, 4600, "File exists on server.");
KORVA_CATALOGUE(String_Archive_Exists, 4601, "Archive already exists.");
KORVA_CATALOGUE(String_Unknown_Server_Command, 4602, "Unknown server command");
KORVA_CATALOGUE(String_Cannot_Create_Comment_File, 4603, "Cannot create temporary comment file");
KORVA_CATALOGUE(String_Cannot_Open_Comment_File, 4604, "Cannot open comment file");
KORVA_CATALOGUE(String_Null_File_Name, 4605, "null file name");
KORVA_CATALOGUE(String_Null_Directory_Name, 4606, "null directory name");
KORVA_CATALOGUE(String_Directory_Too_Long, 4607, "directory path longer than 4,095 bytes");
KORVA_CATALOGUE(String_Not_A_Temporary_Directory, 4608,
                "not a temporary directory of this session");
KORVA_CATALOGUE(String_Comment_Timed_Out, 4609,
                "the unzip program did not read the archive comment within 30 seconds");
KORVA_CATALOGUE(String_Cannot_Make_Target, 4610, "cannot create the restore target directory");

// The exclusion wildcards (blank-separated) as one POSIX extended regular
// expression over paths relative to the archived directory; every
// character but "*", "?" and "." is taken literally.
std::string db_exclusion_expression(const std::string& wildcards);
void replaceStr(std::string& text, const std::string& from, const std::string& to);

// The connection argument of the programs.
char* FormatCpioPortNoAndSslArgs(char* buffer, unsigned size, bool noConnection);

// Start the jobs; null, or why not.  Paths are full paths.
const char* db_unixZip(const char* archive, const char* directory, const char* includePattern,
                       const char* excludeRegex, const char* comment, Process* session);
const char* db_unixUnzip(const char* archive, const char* directory, const char* file,
                         unsigned number, Process* session, bool preV8);
const char* db_archive_files(const char* archive, const char* directory, const char* includePattern,
                             const char* exclusions, const char* comment, Process* session);
const char* db_restore_files(const char* archive, const char* directory, const char* file,
                             long long number, Process* session, bool preV8);
// The Archive and Restore requests' entry points: "null file name" for a
// null archive, "null directory name" for a null directory, else as
// db_archive_files and db_restore_files (the whole archive).  The error
// buffer is not used.
const char* db_do_archive(const char* archive, const char* directory, const char* includePattern,
                          const char* exclusions, const char* comment, Process* session,
                          char* errorBuffer, unsigned errorSize);
const char* db_do_restore(const char* archive, const char* directory, long long number,
                          Process* session, char* errorBuffer, unsigned errorSize, bool preV8);
// The completion callback of both jobs, after the program has exited:
// the archive's length and 0 added to the parked reply, the message file
// read.  Null, or the job's failure.
const char* unix_zip_process(void* param, int waitStatus);
// The archive's comment into buffer (1,000 bytes); null, or the message.
const char* unixZipGetComment(const char* archive, char* buffer);
const char* db_get_comment(const char* archive, char* buffer, unsigned size, bool skip);

// A job's failure as its client sees it: paths under the data directory
// named from the data directory's top ("/..."), as the client names them.
std::string db_job_message_for_client(const std::string& message);

// A fresh answer for a job's program to show: at least 32 characters.
std::string db_new_job_answer();

// The answer a job's program must show for the session's connection id
// ("" when no job runs for it).
std::string db_job_answer(int connectionId);

// A job that reported its success without values: its reply gets those
// its program's exit would give (the archive's length or 0, and 0).
void db_complete_job_reply(Process* session);

// Lets go of the session's running zip and unzip programs once their job
// has ended by its completion request: their exit touches no session.
// succeeded: a restore's target gets its cached indexes marked stale.
void db_detach_jobs(Process* session, bool succeeded);

const char* serverProcessArchivePacket(dbp_packet* request, Process* session);
// Forwards the session's progress to its client, at most once a second.
void zipProgress(Process* session);

}  // namespace KorvadProtocol

#endif
