/*
 * Turns the token text of a relational request into a command object and gives the data-file layer
 * its entry to the store. The text is first checked for length and NUL bytes, then a reader over
 * it is tested against the known tags, and the matching command's constructor reads the remaining
 * fields. Messages and standard exceptions thrown by those constructors are caught and returned as
 * a Message, which the outermost function turns into pooled text. RelationalStore passes parsing,
 * query making, disposal and closing on to the classes that do them.
 */
#include "database/CommandFactory.h"

#include <cstdio>
#include <cstring>
#include <zlib.h>

#include "database/AddCommentCommand.h"
#include "database/Command.h"
#include "database/CreateDiscussionCommand.h"
#include "database/DeleteDiscussionCommand.h"
#include "database/DiscussionCommand.h"
#include "database/DiscussionFilter.h"
#include "database/GenericReader.h"
#include "database/InitialiseRelationalStoreCommand.h"
#include "database/Query.h"
#include "database/SQLiteDatabase.h"
#include "database/tokens.h"
#include "general/strings.h"

namespace relationaldb {

namespace {

const char CompressedSignature[] = "BINDATA ";
// Seven letters and the trailing space; the terminating NUL is not counted.
const size_t SignatureLength = 8;

Message tooLong()
{
    char text[200];
    std::snprintf(text, sizeof text, String_Request_Too_Long__d.text, MAX_REQUEST_BYTES);
    return Message(text, 0, 0);
}

// The bounds of a request: its length and no NUL byte, for a compressed
// request those of its inflated text.  A stream that does not inflate is
// left to the reader to refuse.
Message checkRequest(const std::string& text)
{
    if (text.size() > static_cast<size_t>(MAX_REQUEST_BYTES)) return tooLong();
    // Compressed bytes may well contain NULs, so only plain text is refused here; the inflated
    // bytes are searched further down.
    if (text.find('\0') != std::string::npos) {
        if (text.compare(0, SignatureLength, CompressedSignature) != 0)
            return Message(String_Request_Holds_Nul.text, 0, 0);
    }
    if (text.compare(0, SignatureLength, CompressedSignature) != 0) return Message();
    z_stream zs;
    // Zeroed allocator fields make zlib use its own default allocation functions.
    std::memset(&zs, 0, sizeof zs);
    if (inflateInit(&zs) != Z_OK) return Message();
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data())) + SignatureLength;
    zs.avail_in = static_cast<uInt>(text.size() - SignatureLength);
    unsigned char out[16384];
    // The signature counts towards the limit: the inflated part may hold at most 1048576 - 8 =
    // 1048568 bytes.
    size_t total = SignatureLength;
    Message status;
    // Each piece is counted, searched and then overwritten by the next, so memory use stays at one
    // 16 KiB buffer however far the data expands. The 64th full piece at the latest ends the loop,
    // since 64 * 16384 + 8 is over the limit.
    for (;;) {
        zs.next_out = out;
        zs.avail_out = sizeof out;
        const int rc = inflate(&zs, Z_NO_FLUSH);
        const size_t got = sizeof out - zs.avail_out;
        total += got;
        if (total > static_cast<size_t>(MAX_REQUEST_BYTES)) {
            status = tooLong();
            break;
        }
        if (std::memchr(out, '\0', got)) {
            status = Message(String_Request_Holds_Nul.text, 0, 0);
            break;
        }
        // Tested after the count and the search, because the last bytes can arrive together with
        // Z_STREAM_END. A round without output also ends the loop.
        if (rc != Z_OK || got == 0) break;
    }
    inflateEnd(&zs);
    return status;
}

// Builds a command of type C once its tag has been recognised. The assignment to out comes last,
// so a constructor that throws leaves the caller's earlier command in place.
template <class C>
void make(std::unique_ptr<GenericReader>& reader, std::unique_ptr<Command>& out)
{
    reader->skip();
    std::unique_ptr<Command> made(new C(reader));
    out = std::move(made);
}

}  // namespace

Message CommandFactory::createCommand(std::unique_ptr<GenericReader>& reader,
                                      std::unique_ptr<Command>& out)
{
    try {
        if (reader->is(T_CreateDiscussion)) {
            make<discussion::CreateDiscussionCommand>(reader, out);
        } else if (reader->is(T_Comment)) {
            make<discussion::CommentCommand>(reader, out);
        } else if (reader->is(T_Discussion)) {
            make<discussion::DiscussionCommand>(reader, out);
        } else if (reader->is(T_DiscussionFilter)) {
            make<discussion::DiscussionFilter>(reader, out);
        } else if (reader->is(T_AddComment)) {
            make<discussion::AddCommentCommand>(reader, out);
        } else if (reader->is(T_DeleteDiscussion)) {
            make<discussion::DeleteDiscussionCommand>(reader, out);
        } else if (reader->is(T_DiscussionDeleted)) {
            make<discussion::IsDiscussionDeletedCommand>(reader, out);
        } else if (reader->is(T_InitialiseRelationalStore)) {
            make<InitialiseRelationalStoreCommand>(reader, out);
        } else {
            return Message(Error_UnrecognisedCommandToken.text, 999, 0);
        }
    } catch (const Message& failure) {
        return failure;
    } catch (const std::exception& e) {
        return Message(e.what(), 0, 0);
    }
    return Message();
}

Message CommandFactory::createCommandFromTokens(std::string& text, std::unique_ptr<Command>& out)
{
    // The bounds come before the reader is made, so an overlong text is never parsed.
    Message bounds = checkRequest(text);
    if (bounds.failure()) return bounds;
    std::unique_ptr<GenericReader> reader = GenericReader::createTokenReader(text);
    Message status = createCommand(reader, out);
    reader.reset();
    return status;
}

const char* CommandFactory::createCommand(std::string& text, std::unique_ptr<Command>& out)
{
    Message status = createCommandFromTokens(text, out);
    if (status.success()) return nullptr;
    // The text is copied to the pool because status ends with this function.
    return Str_Save_Ex(nullptr, status.getText().c_str());
}

// ---- the store behind the data-file layer ------------------------------------------

RelationalStore& RelationalStore::instance()
{
    static RelationalStore store;
    return store;
}

// Writes *out on success only. The caller then owns the released command, and disposeCommand is
// the way to delete it.
const char* RelationalStore::createCommand(std::string& text, Command** out)
{
    std::unique_ptr<Command> made;
    if (const char* failed = CommandFactory::createCommand(text, made)) return failed;
    *out = made.release();
    return nullptr;
}

Query* RelationalStore::createQuery(const Command* command)
{
    return QueryFactory::createQuery(command);
}

void RelationalStore::disposeCommand(Command* command) { delete command; }

void RelationalStore::close() { SQLiteDatabase::instance()->closeAll(); }

}  // namespace relationaldb
