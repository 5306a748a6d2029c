#ifndef KORVA_ARCHIVE_JOBNOTIFY_H
#define KORVA_ARCHIVE_JOBNOTIFY_H
// What the zip and unzip programs share: the connection argument, their
// Notify requests to the server (over TLS when the argument carries a key
// database), the message file and the job's answer.
//
// The connection argument is "0" (no connection), the server's port, or five
// comma-separated fields: key database, stash file and label (each in
// hexadecimal), an answer field (unused: the answer comes from the
// environment variable KORVA_JOB_ANSWER, where no other local user can read
// it) and the port.

#include <string>

class IPC;

namespace archivejob {

// Names the server keeps for itself at the top of its data directory, given
// by korvad (KORVA_JOB_RESERVED, colon-separated) when that directory is the
// job's: a path whose first segment is one of them, or is one of them before
// its first dot, is neither archived nor restored.
// So is a path that begins with KORVA_JOB_RESERVED_PATH (a file the server
// holds open, relative to the job's directory), and one with a segment that
// names a temporary file of the server's (anywhere).
bool isReservedName(const std::string& path);

class Notifier {
public:
    // Parses the argument; false when it is malformed (why in error()).
    bool configure(const char* connectionArgument, int connectionId);
    ~Notifier();

    // Progress: at most one a second; a failure to report is not the job's.
    void progress(int value);
    // The completion: ok, the message, the two values.  Sent last.
    void complete(bool ok, const std::string& message, long long first, long long second);

    const std::string& error() const { return error_; }

private:
    bool open();
    void report(int value, bool force);

    bool connect_ = false;
    bool tls_ = false;
    unsigned short port_ = 0;
    int connectionId_ = 0;
    std::string keyDb_, stash_, label_, answer_, error_;
    IPC* ipc_ = nullptr;
    bool failed_ = false;
    long lastSecond_ = -1;
    int lastValue_ = 0;
    bool answerShown_ = false;
};

// Writes the message file (the text and a line feed; nothing for "").
void writeMessage(const char* path, const std::string& text);

}  // namespace archivejob

#endif
