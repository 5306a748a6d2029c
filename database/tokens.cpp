// The token stream: one current stream at a time, plain or zlib-compressed,
// over a memory text or a data file.
#include "database/tokens.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/stat.h>
#include <zlib.h>

#include "database/DBFILE.h"
#include "database/dbbasics.h"
#include "general/debug.h"
#include "general/error.h"
#include "general/korva_time.h"
#include "general/maths.h"
#include "general/stack.h"
#include "general/strings.h"

// Settings shared by all threads for streams opened for writing later. A stream notes at its
// opening whether it compresses and at which level, so a change leaves the open ones as they are.
bool CompressData = true;
int CompressLevel = 1;

namespace {

// Size of the plain buffer and of the one for compressed bytes. token_putc empties the plain
// buffer the moment count reaches this, so on a working stream count stays below it between calls.
const int BufferSize = token_data::bufferSize;
// The trailing space is the eighth byte of each signature. Signatures stand outside the compressed
// data, so openForRead can choose how to decode before it inflates anything.
const char PlainSignature[] = "TXTDATA ";
const char CompressedSignature[] = "BINDATA ";
const int SignatureLength = 8;
// Only the start of the header line is kept for its version number.
const size_t HeaderKept = 256;

// The stream state is each thread's own: the relational store's worker
// writes its results while the loop thread reads and writes its files.
thread_local token_data* current = nullptr;
// Outer streams wait here while a nested one is current: openStream pushes, token_close_opt pops.
// Streams must therefore be closed in the reverse order of their opening.
thread_local STK_ suspended = {nullptr};
// Text of the last token read on the current stream.
thread_local std::string tokenText;
// End tokens that may have been read inside the last raw text (get_text).
thread_local int possibleEndTokens = 0;

// Setting up a compressor allocates about 256 KiB: each thread keeps the
// last one it closed (and one decompressor) and resets it for the next
// stream instead.  Nested streams beyond that get their own.
struct Coders {
    z_stream* deflater = nullptr;
    // Belongs to the compressor alone; a decompressor has no level.
    int level = 0;
    z_stream* inflater = nullptr;
    // Runs when the thread ends. deflateEnd and inflateEnd release zlib's inner state, while the
    // z_stream itself came from calloc and needs its own free.
    ~Coders()
    {
        if (deflater) deflateEnd(deflater);
        if (inflater) inflateEnd(inflater);
        std::free(deflater);
        std::free(inflater);
    }
};
thread_local Coders coders;

// A compressor or decompressor ready for a new stream: null when memory
// is short, else *ok says whether zlib set it up.
z_stream* takeCoder(bool input, int level, bool* ok)
{
    *ok = true;
    z_stream*& kept = input ? coders.inflater : coders.deflater;
    // A reset keeps the level a compressor was set up with, so a kept one fits only a stream that
    // asks for the same level. A decompressor fits any stream.
    if (kept && (input || coders.level == level)) {
        z_stream* z = kept;
        // The slot stays empty while a stream uses the coder, so a stream nested in it sets up
        // another instead of sharing this one's state.
        kept = nullptr;
        // A reset leaves the buffer pointers: the last stream's input may
        // still seem to be there.
        z->next_in = nullptr;
        z->avail_in = 0;
        z->next_out = nullptr;
        z->avail_out = 0;
        if ((input ? inflateReset(z) : deflateReset(z)) == Z_OK) return z;
        // A coder that cannot be reset is ended and freed here, and a new one is set up below.
        if (input) {
            inflateEnd(z);
        } else {
            deflateEnd(z);
        }
        std::free(z);
    }
    // The zeroed structure matters: null allocator fields make zlib use its own allocation, and
    // avail_in 0 makes refill fetch input before the first inflate.
    z_stream* z = static_cast<z_stream*>(std::calloc(1, sizeof(z_stream)));
    if (!z) return nullptr;
    *ok = (input ? inflateInit(z) : deflateInit(z, level)) == Z_OK;
    // The structure is handed over even when ok is false. The caller then releases it with free
    // alone, as zlib has set up nothing inside it.
    return z;
}

// A stream's coder, done with: kept for the next stream, or freed.
void giveCoder(z_stream* z, bool input, int level)
{
    z_stream*& kept = input ? coders.inflater : coders.deflater;
    // The slot holds one coder, and whichever comes back first takes it. Of two nested compressed
    // writers that began with an empty slot, the inner one closes first and is kept; the outer one
    // is ended and freed.
    if (kept) {
        if (input) {
            inflateEnd(z);
        } else {
            deflateEnd(z);
        }
        std::free(z);
        return;
    }
    kept = z;
    // Noted so that takeCoder can tell whether the kept compressor suits the next stream.
    if (!input) coders.level = level;
}

void fail(token_data* td, const char* text)
{
    // The first failure stays, since later ones tend to follow from it. Just the pointer is
    // stored, so the text must outlive the stream. From now on readable() and writable() refuse
    // the stream.
    if (td->failure == nullptr) {
        td->failure = text;
    }
}

// ---- raw file input and output -----------------------------------------

// Reads up to count bytes from the data file; a thrown failure becomes the
// stream's failure.  Returns the byte count, -1 on failure.
int fileRead(token_data* td, unsigned char* into, int count)
{
    int got = 0;
    try {
        td->file->read(count, reinterpret_cast<char*>(into), &got);
    } catch (const char* message) {
        fail(td, message ? message : CAT(String_Token_Read_Failed));
        return -1;
    } catch (...) {
        fail(td, CAT(String_Token_Read_Failed));
        return -1;
    }
    // A negative count that came without a throw is taken as the end of the file; -1 is kept for
    // failures, for which the stream already has its text.
    return got < 0 ? 0 : got;
}

bool fileWrite(token_data* td, const unsigned char* from, int count)
{
    // Nothing to write is a success: deflatePending comes here with 0 whenever deflate has kept
    // its input to itself.
    if (count <= 0) {
        return true;
    }
    int written = 0;
    try {
        td->file->write(count, reinterpret_cast<const char*>(from), &written);
    } catch (const char* message) {
        fail(td, message ? message : CAT(String_Token_Write_Failed));
        return false;
    } catch (...) {
        fail(td, CAT(String_Token_Write_Failed));
        return false;
    }
    // A short write counts as a failure even when nothing was thrown, because the rest of the
    // stream would no longer fit what is in the file.
    if (written < count) {
        fail(td, CAT(String_Token_Database_Error));
        return false;
    }
    return true;
}

void memoryFailure(token_data* td)
{
    vrn_assert_fn(CAT(String_Token_Memory_Buffer_Unreadable), __FILE__, __LINE__);
    fail(td, CAT(String_Token_Memory_Buffer_Unreadable));
}

// Writes the plain buffer out: appended to the memory text, or to the file.
bool flushPlain(token_data* td)
{
    bool ok = true;
    if (td->count > 0) {
        if (td->memory) {
            // Growing the string can throw when memory is short; the exception becomes the
            // stream's failure and does not reach the callers of token_putc.
            try {
                td->memoryText->append(reinterpret_cast<const char*>(td->buffer),
                                       static_cast<size_t>(td->count));
            } catch (...) {
                memoryFailure(td);
                ok = false;
            }
        } else if (td->file != nullptr) {
            ok = fileWrite(td, td->buffer, td->count);
        }
    }
    // Emptied after a failed write too, so that count is in range for the buffer again.
    td->count = 0;
    return ok;
}

// Runs deflate over the pending input with the given flush mode, writing
// every filled output buffer to the file.
bool deflatePending(token_data* td, int mode)
{
    z_stream* zs = td->zs;
    // The whole buffer is offered at once. deflate may gather it inside and put out nothing yet,
    // which is normal with Z_NO_FLUSH.
    zs->next_in = td->buffer;
    zs->avail_in = static_cast<uInt>(td->count);
    for (;;) {
        zs->next_out = td->zbuffer;
        zs->avail_out = BufferSize;
        const int r = deflate(zs, mode);
        // Without Z_FINISH, Z_BUF_ERROR only says that there was nothing to do, as when the call
        // before filled the output exactly and left nothing behind. It is no failure then.
        if (r == Z_STREAM_ERROR || (r == Z_BUF_ERROR && mode == Z_FINISH)) {
            fail(td, CAT(String_Token_Write_Failed));
            return false;
        }
        const int have = BufferSize - static_cast<int>(zs->avail_out);
        if (!fileWrite(td, td->zbuffer, have)) {
            return false;
        }
        // Output filled to its last byte may mean that more is waiting, so deflate is called
        // again; room left over means it has finished. Under Z_FINISH room proves nothing, and the
        // loop runs until Z_STREAM_END says the closing bytes are out.
        if (mode == Z_FINISH ? r == Z_STREAM_END : zs->avail_out != 0) {
            break;
        }
    }
    td->count = 0;
    return true;
}

// ---- character input -------------------------------------------------

// Refills the buffer; false at the end of data or on failure.
bool refill(token_data* td)
{
    // The old contents are given up before anything else, so after a false return the buffer is
    // empty and the next token_getc comes here again instead of handing out stale bytes.
    td->position = 0;
    td->count = 0;
    if (td->failure != nullptr) {
        return false;
    }
    if (!td->compressed) {
        if (td->memory) {
            const std::string& text = *td->memoryText;
            if (td->memoryPosition >= text.size()) {
                return false;
            }
            size_t n = text.size() - td->memoryPosition;
            // A longer text is copied in pieces: one of BufferSize + 10 bytes takes two calls, the
            // second of which copies 10.
            if (n > static_cast<size_t>(BufferSize)) {
                n = BufferSize;
            }
            std::memcpy(td->buffer, text.data() + td->memoryPosition, n);
            td->memoryPosition += n;
            td->count = static_cast<int>(n);
            return true;
        }
        if (td->file == nullptr) {
            return false;
        }
        const int got = fileRead(td, td->buffer, BufferSize);
        // Both the end of the file and a failed read leave the buffer empty. The stream's failure
        // text is what tells the two apart.
        td->count = got > 0 ? got : 0;
        return td->count > 0;
    }
    z_stream* zs = td->zs;
    // A call of inflate can use up input without giving a byte, for instance while it is still in
    // the zlib header. The loop goes on until there is output, the stream ends or something fails.
    while (!td->zEnded) {
        if (zs->avail_in == 0 && !td->fileEof && td->memory) {
            // A memory text is inflated straight from the text itself.
            const std::string& text = *td->memoryText;
            const size_t n =
                std::min(text.size() - td->memoryPosition, static_cast<size_t>(BufferSize));
            // zlib reads through this pointer and does not write, hence the cast. No copy is made,
            // so the string must not be changed or moved while the stream is being read.
            zs->next_in =
                reinterpret_cast<Bytef*>(const_cast<char*>(text.data())) + td->memoryPosition;
            zs->avail_in = static_cast<uInt>(n);
            // Moves by what was handed to inflate, not by what it has used so far; avail_in keeps
            // count of the rest.
            td->memoryPosition += n;
            if (n == 0) td->fileEof = true;
        } else if (zs->avail_in == 0 && !td->fileEof) {
            const int got = fileRead(td, td->zbuffer, BufferSize);
            if (got < 0) {
                return false;
            }
            if (got == 0) {
                td->fileEof = true;
            }
            zs->next_in = td->zbuffer;
            zs->avail_in = static_cast<uInt>(got);
        }
        if (zs->avail_in == 0 && td->fileEof) {
            // The file ended inside the compressed stream: it is cut short.
            fail(td, CAT(String_Token_Read_Failed));
            return false;
        }
        zs->next_out = td->buffer;
        zs->avail_out = BufferSize;
        const int r = inflate(zs, Z_NO_FLUSH);
        // The call that ends the stream may still deliver bytes. They are handed out below, and
        // the next refill finds zEnded set and returns false. Bytes behind the compressed stream
        // are not looked at.
        if (r == Z_STREAM_END) {
            td->zEnded = 1;
        } else if (r != Z_OK && r != Z_BUF_ERROR) {
            fail(td, CAT(String_Token_Read_Failed));
            return false;
        }
        td->count = BufferSize - static_cast<int>(zs->avail_out);
        if (td->count > 0) {
            return true;
        }
    }
    return false;
}

int token_getc(token_data* td)
{
    // The result is 0 to 255, or -1 when there is no more. The buffer is unsigned, so a byte 0xFF
    // comes out as 255 and is not mistaken for the end. -1 covers failure as well as the end of
    // data.
    if (td->position >= td->count && !refill(td)) {
        return -1;
    }
    return td->buffer[td->position++];
}

int token_peekc(token_data* td)
{
    const int c = token_getc(td);
    if (c != -1) {
        // Stepping back is possible even right after a refill, because token_getc has just moved
        // position to at least 1 in the buffer that is now loaded.
        --td->position;
    }
    return c;
}

// Skips white space, counting line feeds; returns the next character
// without consuming it.
int skipWhite(token_data* td)
{
    for (;;) {
        const int c = token_peekc(td);
        // The end is tested first; what remains lies between 0 and 255, the range isspace can
        // take. The peek has loaded the byte, so moving position below is enough to consume it.
        if (c == -1 || !std::isspace(c)) {
            return c;
        }
        if (c == '\n') {
            ++td->lineno;
        }
        ++td->position;
    }
}

// Reads up to and including the next line feed.
void skipRestOfLine(token_data* td, bool count)
{
    for (;;) {
        const int c = token_getc(td);
        if (c == -1) {
            return;
        }
        if (c == '\n') {
            if (count) {
                ++td->lineno;
            }
            return;
        }
    }
}

// Reads up to the next bracket and reports what it found in two flags. In "<MajVer <5> >" the
// first call takes "MajVer " up to the second '<': textPending, a name. The second takes "5" up to
// '>': textPending and endPending, a value. The third finds '>' alone: endPending, the end of
// MajVer. The text goes into tokenText; whoever consumes a token clears its flags.
void get_next_token(token_data* td)
{
    // Whatever was still pending is lost here, so callers go through ensureToken, which reads on
    // only when nothing is pending.
    td->textPending = 0;
    td->endPending = 0;
    if (td->failure != nullptr || !td->input) {
        return;
    }
    // When the token before ended at a '<', that bracket already opened this one. No white space
    // is skipped then, as it belongs to the text: in "<Name < x>>" the value is " x".
    if (!td->nextOpenRead) {
        const int c = skipWhite(td);
        if (c == '>') {
            ++td->position;
            td->endPending = 1;
            return;
        }
        if (c == -1) {
            // The data ended between two tokens: neither flag is set, and ensureToken reads no
            // further.
            td->endOfInput = 1;
            return;
        }
        ++td->position;  // the opening '<' (any other character counts as one)
    }
    td->nextOpenRead = 0;
    tokenText.clear();
    for (;;) {
        int c = token_getc(td);
        if (c == '<') {
            // This '<' has been consumed but belongs to the next token, so the next call has to
            // know that it need not look for one.
            td->nextOpenRead = 1;
            break;
        }
        if (c == '>') {
            td->endPending = 1;
            break;
        }
        if (c == -1) {
            td->endOfInput = 1;
            break;
        }
        // A backslash makes the next byte plain text, bracket or not. putEscaped writes "a>b" as
        // "a\>b"; here the '>' is added to the text and does not end the token.
        if (c == '\\') {
            const int next = token_getc(td);
            if (next == -1) {
                tokenText += '\\';
                td->endOfInput = 1;
                break;
            }
            c = next;
        }
        if (c == '\n') {
            ++td->lineno;
        }
        // Tested before the byte is added: a token of exactly maximumTokenLength bytes passes and
        // one more fails the stream. A missing '>' thus cannot draw the whole file into memory. An
        // escaped byte counts once.
        if (tokenText.size() >= static_cast<size_t>(token_data::maximumTokenLength)) {
            fail(td, CAT(String_Token_Too_Long));
            tokenText.clear();
            td->endPending = 0;
            return;
        }
        tokenText += static_cast<char>(c);
    }
    // Set also when the data ended inside the token. endPending is then missing, so valuePending
    // does not take the cut text for a value.
    td->textPending = 1;
}

bool valuePending(const token_data* td)
{
    // Both flags together stand for "<text>". Text alone is a name whose contents follow, and an
    // end alone closes an outer token.
    return td->textPending && td->endPending && !td->endOfInput;
}

// Reads the next token when none is pending.
void ensureToken(token_data* td)
{
    // Makes looking repeatable: a token stays pending until get_token, skip_token or one of the
    // value readers takes it.
    if (!td->textPending && !td->endPending && !td->endOfInput) {
        get_next_token(td);
    }
}

void consumeValue(token_data* td)
{
    // The '>' after a value belongs to the value, so both flags go together. get_token, in
    // contrast, clears one of them at a time.
    td->textPending = 0;
    td->endPending = 0;
}

bool isEndName(const char* name)
{
    // Callers usually pass T_EndToken itself, which the pointer test settles; the comparison
    // catches a ">" from elsewhere. Null is not the end token.
    return name == T_EndToken || (name != nullptr && std::strcmp(name, ">") == 0);
}

token_data* readable()
{
    // A failed stream gives null as well. The readers that start here then return their failure
    // value without touching the buffer, until the stream is closed.
    if (current == nullptr || !current->input || current->failure != nullptr) {
        return nullptr;
    }
    return current;
}

token_data* writable()
{
    // After a failed deflatePending the buffer may still be full. Refusing the stream here is what
    // keeps token_putc from writing past its end.
    if (current == nullptr || current->input || current->failure != nullptr) {
        return nullptr;
    }
    return current;
}

// The file a stream really reads: its base name, or the base name with the
// current-copy suffix for a staged open.  The handle's identity decides;
// without one, the staged copy wins when it exists.
std::string realPathRead(const token_data* td)
{
    const std::string base = td->file->getFullFilename();
    if (base.empty()) {
        return base;
    }
    const std::string candidates[2] = {base + DB_current_suffix, base};
    // The first candidate that is a regular file with the device and inode noted at opening is the
    // one being read. A path alone would not do, since a rename may have put another file there in
    // the meantime.
    for (const std::string& candidate : candidates) {
        struct stat st;
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            continue;
        }
        if (!td->haveIdentity || (static_cast<unsigned long long>(st.st_dev) == td->device &&
                                  static_cast<unsigned long long>(st.st_ino) == td->inode)) {
            return candidate;
        }
    }
    // Neither path leads to the open file any more; parse_error then makes no copy.
    return std::string();
}

void parse_error(token_data* td, const char* expecting)
{
    // One report for a stream: once the reader is out of step, the calls after it are likely to
    // fail too. The stream itself is not marked as failed, so the caller can go on reading from
    // it.
    if (td->parseErrorReported) {
        return;
    }
    td->parseErrorReported = 1;
    Mess_ReportNLS(nullptr, SEV_ERROR, CAT(String_Token_Parse_Error__s_d_s), __FILE__, __LINE__,
                   td->name.c_str(), static_cast<int>(td->lineno), expecting ? expecting : "");
    if (td->memory || td->file == nullptr) {
        return;
    }
    // The copy goes beside the file that was really read, with ".bak" added to its full path, so a
    // staged copy and its base file have different backup names. It is made when db_fexists
    // returns 0 for that name.
    const std::string path = realPathRead(td);
    if (path.empty()) {
        return;
    }
    const std::string backup = path + ".bak";
    if (db_fexists(backup.c_str(), 0) == 0) {
        db_fcopy(path.c_str(), backup.c_str());
    }
}

// ---- opening -------------------------------------------------------------

bool writeHeader(token_data* td, const char* word1, const char* word2, const char* word3)
{
    char line[64];
    // Begins the header line, for instance "Version:5, Build:9 ". openForRead scans for this very
    // wording, so the two formats have to change together.
    std::snprintf(line, sizeof line, "Version:%d, Build:%d ",
                  token_data::currentTokenStreamFormatVersion, token_data::buildNumber);
    std::string header = line;
    for (const char* word : {word1, word2, word3}) {
        if (word != nullptr) {
            header += word;
            header += ' ';
        }
    }
    const time_t now = ServerTime::timestamp();
    char date[64];
    // The text from ctime_r ends in a line feed, which also closes the header line. The fallback
    // supplies the line feed alone; without one, openForRead would run on into the first token.
    if (ctime_r(&now, date) == nullptr) {
        std::strcpy(date, "\n");
    }
    header += date;
    td->dataFormatVersion = token_data::currentTokenStreamFormatVersion;
    // token_puts writes to the current stream, so openStream has to make td current before it
    // comes here.
    return token_puts(header.c_str()) != 0;
}

// Puts out the signature and then the header line. On a failure it returns at once and leaves in
// td what it has got so far, for token_close_opt to release.
void openForWrite(token_data* td, const char* word1, const char* word2, const char* word3)
{
    td->buffer = static_cast<unsigned char*>(std::malloc(BufferSize));
    if (td->buffer == nullptr) {
        fail(td, CAT(String_Token_Database_Error));
        return;
    }
    // A memory text is written plain whatever CompressData says, because deflatePending sends its
    // output to a file. The signature simply becomes the first eight bytes in the buffer.
    if (td->memory || !CompressData) {
        std::memcpy(td->buffer, PlainSignature, SignatureLength);
        td->count = SignatureLength;
    } else {
        td->zbuffer = static_cast<unsigned char*>(std::malloc(BufferSize));
        bool ready = false;
        // Copied because CompressLevel may have changed by the time giveCoder must know the level
        // this compressor was made with.
        td->zlevel = CompressLevel;
        td->zs = td->zbuffer ? takeCoder(false, td->zlevel, &ready) : nullptr;
        if (td->zbuffer == nullptr || td->zs == nullptr) {
            fail(td, CAT(String_Token_Database_Error));
            return;
        }
        if (!ready) {
            // zlib has set up nothing inside, so free is enough. The pointer is cleared because
            // token_close_opt would otherwise hand an unusable coder to giveCoder for the next
            // stream.
            std::free(td->zs);
            td->zs = nullptr;
            fail(td, CAT(String_Token_Write_Failed));
            return;
        }
        td->compressed = 1;
        if (td->file == nullptr) {
            fail(td, CAT(String_Token_Database_Error));
            return;
        }
        int written = 0;
        try {
            // The signature bypasses the compressor, since a reader needs it before it can
            // inflate. The header and what follows go through the buffer and are compressed.
            td->file->write(SignatureLength, CompressedSignature, &written);
        } catch (const char* message) {
            fail(td, message ? message : CAT(String_Token_Write_Failed));
            return;
        } catch (...) {
            fail(td, CAT(String_Token_Write_Failed));
            return;
        }
        if (written < SignatureLength) {
            fail(td, CAT(String_Token_Database_Error));
            return;
        }
    }
    writeHeader(td, word1, word2, word3);
}

// Reads the signature, chooses plain or compressed input by it, and then takes the header line
// through token_getc, so that from there on both kinds are read in the same way.
void openForRead(token_data* td)
{
    td->buffer = static_cast<unsigned char*>(std::malloc(BufferSize));
    if (td->buffer == nullptr) {
        fail(td, CAT(String_Token_Database_Error));
        return;
    }
    unsigned char signature[SignatureLength];
    int got = 0;
    if (td->memory) {
        const std::string& text = *td->memoryText;
        // A shorter text leaves got at 0 and is refused below, just like a file of fewer than
        // eight bytes.
        if (text.size() - td->memoryPosition >= static_cast<size_t>(SignatureLength)) {
            std::memcpy(signature, text.data() + td->memoryPosition, SignatureLength);
            td->memoryPosition += SignatureLength;
            got = SignatureLength;
        }
    } else if (td->file != nullptr) {
        auto* handle = dynamic_cast<KorvadProtocol::DBFILE*>(td->file);
        struct stat st;
        // Notes which file the handle has open. realPathRead compares these numbers later, when
        // names may have changed. Without a stream to ask, haveIdentity stays unset and the name
        // alone decides.
        if (handle != nullptr && handle->getStream() != nullptr &&
            ::fstat(fileno(handle->getStream()), &st) == 0) {
            td->haveIdentity = true;
            td->device = static_cast<unsigned long long>(st.st_dev);
            td->inode = static_cast<unsigned long long>(st.st_ino);
        }
        got = fileRead(td, signature, SignatureLength);
        // fileRead has set the failure already, so this returns before the length test below.
        if (got < 0) {
            return;
        }
    }
    if (got < SignatureLength) {
        fail(td, CAT(String_Token_Database_Error));
        return;
    }
    // Other signatures are taken as plain text, and reading goes on behind their eight bytes.
    if (std::memcmp(signature, CompressedSignature, SignatureLength) == 0) {
        td->zbuffer = static_cast<unsigned char*>(std::malloc(BufferSize));
        bool ready = false;
        // The level plays no part for a decompressor, so 0 will do.
        td->zs = td->zbuffer ? takeCoder(true, 0, &ready) : nullptr;
        if (td->zbuffer == nullptr || td->zs == nullptr) {
            fail(td, CAT(String_Token_Database_Error));
            return;
        }
        if (!ready) {
            std::free(td->zs);
            td->zs = nullptr;
            fail(td, CAT(String_Token_Read_Failed));
            return;
        }
        td->compressed = 1;
    }
    std::string header;
    for (;;) {
        const int c = token_getc(td);
        if (c == -1) {
            break;
        }
        if (c == '\n') {
            ++td->lineno;  // so that reports name the line as it is in the file
            break;
        }
        // The line is read to its end however long it is, because the first token starts after it.
        // Just the part that can hold the version number is kept.
        if (header.size() < HeaderKept) {
            header += static_cast<char>(c);
        }
    }
    int version = 0;
    int build = 0;
    // One number is enough: "Version:4" without a build makes sscanf return 1, and 4 is taken.
    // Without a match dataFormatVersion keeps the value it had from the start.
    if (std::sscanf(header.c_str(), "Version:%d, Build:%d ", &version, &build) >= 1) {
        td->dataFormatVersion = version;
    }
}

// Suspends the current stream and opens a new one in its place. Once the new one is current, a
// failure leaves it so, with its text kept, and token_close is still needed to free it and bring
// back the outer stream.
const char* openStream(const char* word1, const char* word2, const char* word3, DBFILE* file,
                       std::string* memoryText, unsigned forRead, unsigned memory)
{
    // Stands in when the caller has no memory text, so that memoryText is not null.
    static std::string emptyDummy;
    token_data* td = new (std::nothrow) token_data;
    if (td == nullptr) {
        return CAT(String_Token_Database_Error);
    }
    if (current != nullptr) {
        // tokenText and possibleEndTokens exist once for a thread, not once for a stream. What the
        // outer stream has pending is put aside in it here and comes back in token_close_opt.
        if (current->textPending) {
            current->savedToken = tokenText;
        }
        current->savedPossibleEndTokens = possibleEndTokens;
        // If the outer stream cannot be put on the stack, the new one is dropped and the outer one
        // simply stays current.
        if (!Stk_PushMbr(&suspended, reinterpret_cast<long>(current))) {
            delete td;
            return CAT(String_Token_Database_Error);
        }
    }
    current = td;
    possibleEndTokens = 0;
    td->file = file;
    // The third word also names the stream in parse error reports. When writing, it goes into the
    // header as well.
    td->name = word3 ? word3 : "";
    td->memoryText = memoryText ? memoryText : &emptyDummy;
    td->memoryPosition = 0;
    td->memory = memory != 0;
    td->input = forRead ? 1 : 0;
    if (forRead) {
        openForRead(td);
    } else {
        openForWrite(td, word1, word2, word3);
    }
    return td->failure;
}

const char* closeDataFile(DBFILE* file)
{
    // The caller must not use the file after this. A KorvadProtocol::DBFILE goes to db_fclose,
    // whose failure text is passed on; another kind is deleted and gives null.
    if (auto* handle = dynamic_cast<KorvadProtocol::DBFILE*>(file)) {
        return db_fclose(handle);
    }
    delete file;
    return nullptr;
}

}  // namespace

// The stream keeps the address of memoryText, so the string must live until the stream is closed.
// Written text reaches it in portions: when the buffer fills, at token_flush and at closing, so
// before that the string may lack the end.
const char* db_ftoken_init(const char* word1, const char* word2, const char* word3, DBFILE* file,
                           std::string& memoryText, unsigned forRead, unsigned memory)
{
    return openStream(word1, word2, word3, file, &memoryText, forRead, memory);
}

// For a stream over a file alone, with no memory text.
const char* db_ftoken_init(const char* word1, const char* word2, const char* word3, DBFILE* file,
                           unsigned forRead)
{
    return openStream(word1, word2, word3, file, nullptr, forRead, 0);
}

// Does the same as the first overload; just the order of file and memoryText differs.
const char* db_ftoken_init(const char* word1, const char* word2, const char* word3,
                           std::string& memoryText, DBFILE* file, unsigned forRead, unsigned memory)
{
    return openStream(word1, word2, word3, file, &memoryText, forRead, memory);
}

// The order counts: flushing needs the coder and the file, so those are given up afterwards, and
// the outer stream comes back last. The result is the stream's first failure, or else what closing
// the file reported.
const char* token_close_opt(unsigned closeFile)
{
    token_data* td = current;
    if (td == nullptr) {
        return CAT(String_Token_Close_File_Failed);
    }
    // A failed stream is not flushed, as its output is incomplete already. A missing buffer means
    // that the opening did not get far enough to write anything.
    if (!td->input && td->failure == nullptr && td->buffer != nullptr) {
        if (td->compressed) {
            deflatePending(td, Z_FINISH);
        } else {
            flushPlain(td);
        }
    }
    // Both opening functions set compressed as soon as a coder is ready, so together with input it
    // tells a decompressor from a compressor and sends each to its own slot.
    if (td->zs != nullptr) giveCoder(td->zs, td->compressed && td->input, td->zlevel);
    const char* result = td->failure;
    if (!td->memory) {
        if (td->file == nullptr) {
            if (result == nullptr) {
                result = CAT(String_Token_Close_File_Failed);
            }
        } else if (closeFile) {
            // The file is closed after a failure too, so that its handle is not left open. With
            // closeFile 0 it stays open and remains the caller's.
            const char* closed = closeDataFile(td->file);
            if (result == nullptr) {
                result = closed;
            }
        }
    }
    std::free(td->buffer);
    std::free(td->zbuffer);
    delete td;

    current = reinterpret_cast<token_data*>(Stk_PopMbr(&suspended));
    possibleEndTokens = 0;
    if (current != nullptr) {
        // The outer stream's flags were left as they stood, and this brings back the text that
        // belongs to them. If it had nothing pending, savedToken is empty and so is tokenText now.
        tokenText = current->savedToken;
        current->savedToken.clear();
        possibleEndTokens = current->savedPossibleEndTokens;
    }
    return result;
}

const char* token_close() { return token_close_opt(1); }

void token_set_compression(int level)
{
    // 0 turns compression off and leaves the level alone; 1 to 9 and zlib's default, -1, turn it
    // on. Other numbers, such as 12, change nothing.
    if (level == 0) {
        CompressData = false;
    } else if (level == -1 || (level >= 1 && level <= 9)) {
        CompressData = true;
        CompressLevel = level;
    }
}

const token_data* token_current() { return current; }

const char* token_close_own(const token_data* stream)
{
    // The caller passes the token_current() it noted after opening. If a stream opened since is
    // still there, the pointers differ and nothing is closed, where token_close would have closed
    // the wrong one.
    if (stream == nullptr || stream != current) {
        vrn_assert_fn(CAT(String_Token_Closed_Out_Of_Order), __FILE__, __LINE__);
        return CAT(String_Token_Closed_Out_Of_Order);
    }
    return token_close();
}

// ---- writing -------------------------------------------------------------

int token_putc(int c)
{
    token_data* td = writable();
    if (td == nullptr || td->buffer == nullptr) {
        return 0;
    }
    // There is room for this byte: a full buffer is emptied at once below, and if that fails,
    // writable() gives null on the next call.
    td->buffer[td->count++] = static_cast<unsigned char>(c);
    if (td->count == BufferSize) {
        if (td->compressed ? !deflatePending(td, Z_NO_FLUSH) : !flushPlain(td)) {
            return 0;
        }
    }
    return 1;
}

int token_puts(const char* text)
{
    // Null text writes nothing; the result then tells whether the stream could be written to.
    if (text == nullptr) {
        return writable() != nullptr;
    }
    for (; *text; ++text) {
        if (!token_putc(static_cast<unsigned char>(*text))) {
            return 0;
        }
    }
    return 1;
}

int end_line() { return token_putc('\n'); }

int output_indent(int n)
{
    for (int i = 0; i < n; ++i) {
        if (!token_putc(' ')) {
            return 0;
        }
    }
    // For an indent of 0 the loop does nothing, so the stream's state is asked here. put_token and
    // end_token rely on this to stop on a failed stream.
    return writable() != nullptr;
}

int put_token(int indent, const char* name)
{
    // Opens a token and leaves it open: indent 2 and the name Node give "  <Node ". The space ends
    // the name, which is what is_token looks for behind it. A matching '>' has to follow, from
    // end_token or one of the calls that write a whole token.
    return output_indent(indent) && token_putc('<') && token_puts(name) && token_putc(' ');
}

// Closes a token opened by put_token. With indent 2 it writes two spaces, '>' and a line feed.
int end_token(int indent) { return output_indent(indent) && token_putc('>') && end_line(); }

int put_integer(int value)
{
    char text[32];
    std::snprintf(text, sizeof text, "<%d> ", value);
    return token_puts(text);
}

int put_long(long long value)
{
    char text[32];
    // The longest value has 19 digits and a sign; with the brackets, the space and the final null
    // that makes 24 of the 32 bytes.
    std::snprintf(text, sizeof text, "<%lld> ", value);
    return token_puts(text);
}

int put_real(double value)
{
    char text[400];
    // %f writes six decimals and no exponent, so 0.5 becomes "<0.500000> ". The largest double has
    // 309 digits before the point: with sign, point, decimals, brackets, space and final null that
    // is 321 bytes of the 400.
    std::snprintf(text, sizeof text, "<%f> ", value);
    return token_puts(text);
}

namespace {

int putEscaped(const char* text, size_t length)
{
    if (!token_putc('<')) {
        return 0;
    }
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        // The three bytes that mean something to get_next_token get a backslash in front, so "a<b"
        // is written as "<a\<b> " and read back as "a<b". The loop goes by length, so null bytes
        // are written like others.
        if ((c == '<' || c == '>' || c == '\\') && !token_putc('\\')) {
            return 0;
        }
        if (!token_putc(static_cast<unsigned char>(c))) {
            return 0;
        }
    }
    return token_puts("> ");
}

}  // namespace

int put_string(const char* text)
{
    // Null is written as "<> ", the same as an empty string, and so reads back as an empty one.
    return text ? putEscaped(text, std::strlen(text)) : putEscaped("", 0);
}

int put_string(const std::string& text) { return putEscaped(text.data(), text.size()); }

// Writes the length as a value, a line feed and then the bytes as they are: "abc" gives "<3> ",
// the line feed and "abc". A reader takes the length with getInteger and the bytes with get_text.
// The token around it is still open, so the caller ends it with end_token.
int put_text(const char* text, int length)
{
    if (length < 0) {
        length = 0;
    }
    char head[32];
    std::snprintf(head, sizeof head, "<%d> \n", length);
    if (!token_puts(head)) {
        return 0;
    }
    // Nothing is escaped here, because get_text counts bytes and does not look for brackets among
    // them.
    for (int i = 0; i < length; ++i) {
        if (!token_putc(static_cast<unsigned char>(text[i]))) {
            return 0;
        }
    }
    return 1;
}

int put_token_integer(int indent, const char* name, int value)
{
    // Name and 5 give "<Name <5> > ": the value has its own brackets and the last '>' closes the
    // token. The chain stops at the first part that cannot be written and returns 0.
    return put_token(indent, name) && put_integer(value) && token_puts("> ");
}

int put_token_long(int indent, const char* name, long long value)
{
    return put_token(indent, name) && put_long(value) && token_puts("> ");
}

int put_token_real(int indent, const char* name, double value)
{
    return put_token(indent, name) && put_real(value) && token_puts("> ");
}

int put_token_string(int indent, const char* name, const char* value)
{
    return put_token(indent, name) && put_string(value) && token_puts("> ");
}

int token_flush(int flushMode, int expected)
{
    token_data* td = writable();
    if (td == nullptr || td->buffer == nullptr) {
        return 0;
    }
    if (!td->compressed) {
        // A plain stream has nothing to finish, so the mode is ignored and the buffer just written
        // out.
        return flushPlain(td);
    }
    (void)expected;
    // The mode is one of zlib's: Z_SYNC_FLUSH, for instance, puts out everything given so far and
    // lets the stream go on, while Z_NO_FLUSH may hold some of it back.
    return deflatePending(td, flushMode);
}

// ---- reading -------------------------------------------------------------

bool is_token(const char* name)
{
    // Asks without consuming, so a caller can try one name after another on the same token and
    // have get_token take the one that fits.
    token_data* td = readable();
    if (td == nullptr) {
        return false;
    }
    if (isEndName(name)) {
        // get_text saw a '>' near the end of its text that may have been the end token. If another
        // '>' comes next, that one is the end token and is read as usual below. If something else
        // comes, the one in the text was it, and it is reported as pending without reading
        // further.
        if (possibleEndTokens > 0 && !td->textPending && !td->endPending) {
            const int c = skipWhite(td);
            if (c != '>') {
                // The end token was read inside the raw text before.
                --possibleEndTokens;
                td->endPending = 1;
                return true;
            }
        }
        ensureToken(td);
        // A '>' that closes a value comes together with textPending and is not taken for the end
        // of the outer token.
        return td->endPending && !td->textPending;
    }
    // Asking for a name means that the caller expects no end token here, so the candidates from
    // the raw text are dropped.
    possibleEndTokens = 0;
    if (name == nullptr) {
        return false;
    }
    ensureToken(td);
    if (!td->textPending) {
        return false;
    }
    // The name must be followed by white space or the end of the text, not just match at the
    // front. Against "Sorting ", the name "Sort" agrees in four bytes, but 'i' comes next, so it
    // is no match.
    const size_t length = std::strlen(name);
    return tokenText.compare(0, length, name) == 0 &&
           (tokenText.size() == length ||
            std::isspace(static_cast<unsigned char>(tokenText[length])));
}

int get_token(const char* name)
{
    if (!is_token(name)) {
        // A stream that has failed is not reported again as a parse error; its own failure text
        // already tells.
        if (token_data* td = readable()) {
            parse_error(td, isEndName(name) ? ">" : name);
        }
        return 0;
    }
    // Takes just the part that was asked for. Of "<Flag>" the name goes first, and its '>' stays
    // pending for the get_token(T_EndToken) that follows.
    if (isEndName(name)) {
        current->endPending = 0;
    } else {
        current->textPending = 0;
    }
    return 1;
}

void skip_token()
{
    token_data* td = readable();
    if (td == nullptr) {
        return;
    }
    possibleEndTokens = 0;
    ensureToken(td);
    // Skips one part at a time, like get_token: a name or text first, its '>' with the next call.
    // Skipping "<5>" whole therefore takes two calls.
    if (td->textPending) {
        td->textPending = 0;
    } else {
        td->endPending = 0;
    }
}

namespace {

// The pending value's text, or null with a parse error.
const char* takeValue(token_data*& td, const char* expecting)
{
    // Returns null when a complete value waits in tokenText, otherwise a failure text. The value
    // is not consumed here, since the caller may yet find that it does not convert.
    td = current;
    if (current == nullptr || !current->input || current->failure != nullptr) {
        return CAT(String_Token_Unknown_IO_Failure);
    }
    possibleEndTokens = 0;
    ensureToken(td);
    // A name, an end token or a value cut off by the end of the data stands here instead. It is
    // reported and stays pending, and the stream can still be read.
    if (!valuePending(td)) {
        parse_error(td, expecting);
        return CAT(String_Token_Unable_To_Read_Data);
    }
    return nullptr;
}

bool blank(const std::string& text)
{
    // An empty text passes the loop untouched and counts as blank.
    for (char c : text) {
        if (!std::isspace(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

}  // namespace

const char* getInteger(int& value)
{
    token_data* td = nullptr;
    // Set before anything can fail, so that a caller who ignores the result finds this number and
    // not its own old one.
    value = 12345678;
    if (const char* failure = takeValue(td, CAT(String_Token_Expect_Integer))) {
        return failure;
    }
    // tokenText may contain null bytes, at which c_str() would seem to end: "12", a null byte and
    // "x" would pass as 12. That is why the test below searches for one.
    int parsed = 0;
    // A stored number must be there: an empty value is no 0.
    if (blank(tokenText) || tokenText.find('\0') != std::string::npos ||
        !strtoint(tokenText.c_str(), &parsed)) {
        parse_error(td, CAT(String_Token_Expect_Integer));
        return CAT(String_Token_Not_Convertible);
    }
    // Consumed only after converting. A text that is no number stays pending, and get_string_value
    // could still take it.
    consumeValue(td);
    value = parsed;
    return nullptr;
}

const char* getReal(double& value)
{
    token_data* td = nullptr;
    // The same steps as in getInteger, with the same number as the mark of a failure.
    value = 12345678.0;
    if (const char* failure = takeValue(td, CAT(String_Token_Expect_Real))) {
        return failure;
    }
    double parsed = 0.0;
    if (blank(tokenText) || tokenText.find('\0') != std::string::npos ||
        !strtoreal(tokenText.c_str(), &parsed)) {
        parse_error(td, CAT(String_Token_Expect_Real));
        return CAT(String_Token_Not_Convertible);
    }
    consumeValue(td);
    value = parsed;
    return nullptr;
}

int get_integer()
{
    int value = 0;
    // Failure shows only as this number here; getInteger gives the reason as well.
    return getInteger(value) == nullptr ? value : 12345678;
}

double get_real()
{
    double value = 0.0;
    return getReal(value) == nullptr ? value : 12345678.0;
}

bool get_string_value(std::string& value)
{
    token_data* td = nullptr;
    if (takeValue(td, CAT(String_Token_Expect_String)) != nullptr) {
        return false;
    }
    // The text is taken as it stands, with its white space. "<>" gives an empty string and true,
    // while on failure value is left untouched.
    value = tokenText;
    consumeValue(td);
    return true;
}

char* get_string_ctx(StrCtx* ctx, bool pooled)
{
    std::string value;
    if (!get_string_value(value)) {
        return nullptr;
    }
    // A pooled string comes from Str_Save_Ex and is not for the caller to free. The other kind is
    // a block from malloc that the caller must free, or null when memory is short.
    if (pooled) {
        return Str_Save_Ex(ctx, value.c_str());
    }
    char* copy = static_cast<char*>(std::malloc(value.size() + 1));
    if (copy != nullptr) {
        // The size includes the final null, and null bytes within the value are copied along.
        std::memcpy(copy, value.c_str(), value.size() + 1);
    }
    return copy;
}

char* get_string_no_string_table() { return get_string_ctx(nullptr, false); }

char* get_string(StrCtx* ctx) { return get_string_ctx(ctx, true); }

// Reads what put_text wrote: call it right after getInteger has taken the length. It skips the
// rest of that line, takes length bytes as they are, and then reads on to the '>' that ends the
// token, so that lengths slightly too small or too large still give a stream in step.
bool get_text(int length, std::string& text)
{
    text.clear();
    token_data* td = readable();
    if (td == nullptr || length < 0) {
        return false;
    }
    // Fails the whole stream, because without a usable length there is no telling where the next
    // token starts.
    if (length > token_data::maximumTextLength) {
        fail(td, CAT(String_Token_Text_Too_Long));
        return false;
    }
    possibleEndTokens = 0;
    td->textPending = 0;
    td->endPending = 0;
    // The length's '>' has been read; left of its line are the space and the line feed that
    // put_text wrote before the first byte.
    skipRestOfLine(td, true);
    int lineFeeds = 0;
    int possible = 0;
    // Grows with what is really read, so a false length allocates nothing.
    for (int i = 0; i < length; ++i) {
        const int c = token_getc(td);
        if (c == -1) {
            td->endOfInput = 1;
            parse_error(td, CAT(String_Token_Expect_Text));
            text.clear();
            return false;
        }
        if (c == '\n') {
            ++td->lineno;
            ++lineFeeds;
        }
        // Allows for a length that counts one byte too many for each line feed, so that the end
        // token was read as text. Take "a", a line feed, "b" and '>' with length 4: at i = 3 one
        // line feed has been seen and 3 >= 4 - 1, so this '>' is a candidate.
        if (c == '>' && i >= length - lineFeeds) {
            ++possible;
        }
        text += static_cast<char>(c);
    }
    if (possible > 0) {
        // Whether it was the end token depends on what comes next, so reading stops here and
        // is_token decides when it is asked for the end.
        possibleEndTokens = possible;
        return true;
    }
    // Up to the end token: text a short length left behind, then the
    // indentation (which is not part of the text).
    std::string rest;
    for (;;) {
        const int c = token_getc(td);
        if (c == -1) {
            td->endOfInput = 1;
            break;
        }
        if (c == '>') {
            // The '>' has been consumed, so the flag has to stand for it when
            // get_token(T_EndToken) comes.
            td->endPending = 1;
            break;
        }
        if (c == '\n') {
            ++td->lineno;
        }
        // The same bound as for tokens: if no '>' comes, the rest of the file is not gathered in
        // memory.
        if (rest.size() >= static_cast<size_t>(token_data::maximumTokenLength)) {
            fail(td, CAT(String_Token_Too_Long));
            return false;
        }
        rest += static_cast<char>(c);
    }
    size_t keep = rest.size();
    // With the bytes "hello", a line feed, two spaces and '>' but a length of 3, the loop above
    // took "hel" and rest holds "lo" and the white space. Trimming leaves "lo", and the text
    // becomes "hello".
    while (keep > 0 && std::isspace(static_cast<unsigned char>(rest[keep - 1]))) {
        --keep;
    }
    text.append(rest, 0, keep);
    return true;
}

std::string read_line_no_string_table()
{
    std::string line;
    token_data* td = readable();
    if (td == nullptr) {
        return line;
    }
    // Starts where the last read stopped and takes bytes as they are, without tokens or escapes.
    // The line feed is consumed but neither returned nor counted; token_inc_lineno is there for
    // that.
    for (;;) {
        const int c = token_getc(td);
        if (c == -1) {
            td->endOfInput = 1;
            break;
        }
        if (c == '\n') {
            break;
        }
        line += static_cast<char>(c);
    }
    return line;
}

char* read_line()
{
    const std::string line = read_line_no_string_table();
    // An empty line gives null just as the end of the data does; got_eof tells them apart.
    return line.empty() ? nullptr : Str_Save_Ex(nullptr, line.c_str());
}

// No stream counts as the end, so a loop that runs until the end also stops when nothing is open.
bool got_eof() { return current == nullptr || current->endOfInput; }

const char* token_read_failed()
{
    // Null means that the current stream is open for reading and has not failed. Parse errors do
    // not show here, since they leave the failure unset.
    if (current == nullptr) {
        return CAT(String_Token_No_File_Open);
    }
    if (!current->input) {
        return CAT(String_Token_File_Open_For_Output);
    }
    return current->failure;
}

const char* token_write_failed()
{
    if (current == nullptr) {
        return CAT(String_Token_No_File_Open);
    }
    // A stream of the wrong direction gets its own text, so that null stands for a working output
    // stream alone.
    if (current->input) {
        return CAT(String_Token_File_Open_For_Input);
    }
    return current->failure;
}

// For a stream being read this is the number from its header line. With nothing open, version 5 is
// assumed.
int token_getDataFormatVersion() { return current ? current->dataFormatVersion : 5; }

int token_getCurrentTokenStreamFormatVersion()
{
    return token_data::currentTokenStreamFormatVersion;
}

DBFILE* get_token_dbfp() { return current ? current->file : nullptr; }

std::string get_token_filepath()
{
    return current && current->file ? current->file->getFilePath() : std::string();
}

bool token_stream_is_file() { return current && current->file && current->file->getIsFile(); }

void token_inc_lineno()
{
    if (current) {
        ++current->lineno;
    }
}

void skip_line()
{
    if (token_data* td = readable()) {
        // Does not count the line, and leaves a pending token pending.
        skipRestOfLine(td, false);
    }
}

void token_rewind()
{
    if (current) {
        // Goes back to the start of what the buffer holds now, not to the start of the file: once
        // a refill has replaced the first portion, that portion is out of reach. Pending tokens
        // and the line number stay as they are.
        current->position = 0;
    }
}

// ---- token names ---------------------------------------------------------

const char* const T_AttrType = "AttrType";
// The text on the right is what put_token writes and is_token compares byte by byte, case
// included. Changing it makes tokens written under the old text unrecognisable, whereas the
// constant's own name can differ from it, as several further down do.
const char* const T_BaseType = "BaseType";
const char* const T_TreeType = "TreeType";
const char* const T_SoftDeleted = "SoftDeleted";
const char* const T_ReadOnly = "ReadOnly";
const char* const T_MinVal = "MinVal";
const char* const T_MaxVal = "MaxVal";
const char* const T_NumOptions = "NumOptions";
const char* const T_Options = "Options";
const char* const T_OptionName = "OptionName";
const char* const T_OptionVal = "OptionVal";
const char* const T_Colour = "Colour";
const char* const T_OptionDesc = "OptionDesc";
const char* const T_DefLinkMod = "DefLinkMod";
const char* const T_AttrDef = "AttrDef";
const char* const T_SpecialAttrDef = "SpecialAttrDef";
const char* const T_PrRead = "PrRead";
const char* const T_PrFull = "PrFull";
const char* const T_PrAccept = "PrAccept";
const char* const T_PrReturn = "PrReturn";
const char* const T_PrRejFull = "PrRejFull";
const char* const T_PrRejRenamed = "PrRejRenamed";
const char* const T_PrFormal = "PrFormal";
const char* const T_PrLink = "PrLink";
const char* const T_AlternateName = "AlternateName";
const char* const T_NoDefault = "NoDefault";
const char* const T_AttrDefLocale = "AttrDefLocale";
const char* const T_VQM = "VQM";
const char* const T_IsLocal = "IsLocal";
const char* const T_IsGlobal = "IsGlobal";
const char* const T_UserAccess = "UserAccess";
const char* const T_Index = "Index";
const char* const T_IndirectIndex = "IndirectIndex";
const char* const T_IndexIndirectionTable = "IndexIndirectionTable";
const char* const T_TableEntry = "TableEntry";
const char* const T_Table = "Table";
const char* const T_Handle = "Handle";
const char* const T_HomeIndex = "HomeIndex";
const char* const T_AwayIndex = "AwayIndex";
const char* const T_NextIndex = "NextIndex";
const char* const T_Unclaimed = "Unclaimed";
const char* const T_NextIndexString = "NextIndexString";
const char* const T_UnclaimedIndex = "UnclaimedIndex";
const char* const T_Inherit = "Inherit";
const char* const T_NoHistory = "NoHistory";
const char* const T_NoChanges = "NoChanges";
const char* const T_NoBars = "NoBars";
const char* const T_Hidden = "Hidden";
const char* const T_DefaultValue = "DefaultValue";
const char* const T_MajVer = "MajVer";
const char* const T_MinVer = "MinVer";
const char* const T_MinID = "MinID";
const char* const T_MaxID = "MaxID";
const char* const T_TreeData = "TreeData";
const char* const T_Node = "Node";
const char* const T_External = "External";
const char* const T_End = "End";
const char* const T_Parent = "Parent";
const char* const T_LastBrother = "LastBrother";
const char* const T_Modified = "Modified";
const char* const T_Attribute = "Attribute";
const char* const T_AttrNew = "AttrNew";
const char* const T_Multi = "Multi";
const char* const T_AttrRich = "AttrRich";
const char* const T_SpecialAttribute = "SpecialAttribute";
const char* const T_DeferredDataIndex = "DeferredDataIndex";
const char* const T_GVXAttrValUri = "GVXAttrValUri";
const char* const T_Window = "Window";
const char* const T_Current = "Current";
const char* const T_SelStart = "SelStart";
const char* const T_SelEnd = "SelEnd";
const char* const T_Column = "Column";
const char* const T_Outline = "Outline";
const char* const T_Graphics = "Graphics";
const char* const T_GraphicsLinks = "GraphicsLinks";
const char* const T_GraphicsCol = "GraphicsCol";
const char* const T_TTGraphicsCol = "TTGraphicsCol";
const char* const T_Filtering = "Filtering";
const char* const T_FilterDisp = "FilterDisp";
const char* const T_FilterDesc = "FilterDesc";
const char* const T_Sorting = "Sorting";
// Shares its beginning with T_Sorting. is_token keeps them apart by the byte after the name, so
// their order of testing does not matter.
const char* const T_Sort = "Sort";
const char* const T_Level = "Level";
const char* const T_Compress = "Compress";
const char* const T_Filter = "Filter";
const char* const T_LinkIndicators = "LinkIndicators";
const char* const T_ShowChangeBars = "ShowChangeBars";
const char* const T_FilterTables = "FilterTables";
const char* const T_ShowExplorer = "ShowExplorer";
const char* const T_ShowExplorerFiltered = "ShowExplorerFiltered";
const char* const T_View = "View";
const char* const T_DefaultView = "DefaultView";
const char* const T_RegExpOn = "RegExpOn";
const char* const T_RegExpOff = "RegExpOff";
const char* const T_CaseSensitiveOn = "CaseSensitiveOn";
const char* const T_CaseSensitiveOff = "CaseSensitiveOff";
const char* const T_Suffix = "Suffix";
const char* const T_Author = "Author";
const char* const T_Date = "Date";
const char* const T_Info = "Info";
const char* const T_Deleted = "Deleted";
const char* const T_History = "History";
const char* const T_HistType = "HistType";
const char* const T_SessionNo = "SessionNo";
const char* const T_Number = "Number";
const char* const T_Mode = "Mode";
const char* const T_TimeStamp = "TimeStamp";
const char* const T_IntVal = "IntVal";
const char* const T_Name = "Name";
const char* const T_Description = "Description";
const char* const T_OldVal = "OldVal";
const char* const T_OldTextValue = "OldTextValue";
const char* const T_NewTextValue = "NewTextValue";
const char* const T_NewName = "NewName";
const char* const T_OldTextOleCount = "OldTextOleCount";
const char* const T_NewTextOleCount = "NewTextOleCount";
const char* const T_Session = "Session";
const char* const T_Sessions = "Sessions";
const char* const T_BaseLine = "BaseLine";
const char* const T_TargetAbsNo = "TargetAbsNo";
const char* const T_SourceAbsNo = "SourceAbsNo";
const char* const T_TargetInitialName = "TargetInitialName";
const char* const T_LinkInitialName = "LinkInitialName";
const char* const T_TargetVersion = "TargetVersion";
const char* const T_LinkVersion = "LinkVersion";
const char* const T_LinkHistoryRecord = "LinkHistoryRecord";
const char* const T_AdmPass = "AdmPass";
const char* const T_AdmPassNewCrypt = "AdmPassNewCrypt";
const char* const T_AdmPassHash = "AdmPassHash";
const char* const T_AdmPassSeed = "AdmPassSeed";
const char* const T_Directory = "Directory";
const char* const T_Uri = "Uri";
const char* const T_Password = "Password";
const char* const T_Read = "Read";
const char* const T_Write = "Write";
const char* const T_ACL = "ACL";
const char* const T_OutCount = "OutCount";
const char* const T_Username = "Username";
const char* const T_Change = "Change";
const char* const T_DefaultAccess = "DefaultAccess";
const char* const T_PartitionIn = "PartitionIn";
const char* const T_PartitionOut = "PartitionOut";
const char* const T_Access = "Access";
const char* const T_Link = "Link";
// A digit right behind the shared "Link" is enough to tell this from T_Link, as is_token wants
// white space there.
const char* const T_Link2 = "Link2";
const char* const T_InLink = "InLink";
const char* const T_Other = "Other";
const char* const T_Echo = "Echo";
const char* const T_ExternalLinks = "ExternalLinks";
const char* const T_ExternalLink = "ExternalLink";
const char* const T_Behaviour = "Behaviour";
const char* const T_PaperSize = "PaperSize";
const char* const T_PaperWidth = "PaperWidth";
const char* const T_PaperHeight = "PaperHeight";
const char* const T_Orientation = "Orientation";
const char* const T_Format = "Format";
const char* const T_ColumnFill = "ColumnFill";
const char* const T_LeftMargin = "LeftMargin";
const char* const T_RightMargin = "RightMargin";
const char* const T_TopMargin = "TopMargin";
const char* const T_BottomMargin = "BottomMargin";
const char* const T_TOCLevel = "TOCLevel";
const char* const T_TitlePage = "TitlePage";
const char* const T_ChangeBars = "ChangeBars";
const char* const T_ColourPrefs = "ColourPrefs";
const char* const T_LocaleInfo = "LocaleInfo";
const char* const T_LineSpacing = "LineSpacing";
const char* const T_TableFont = "TableFont";
const char* const T_HeadingFont = "HeadingFont";
const char* const T_GraphicsFont = "GraphicsFont";
const char* const T_Type = "Type";
const char* const T_Base = "Base";
const char* const T_Join = "Join";
const char* const T_Leaves = "Leaves";
const char* const T_Contents = "Contents";
const char* const T_Object = "Object";
const char* const T_ObjectNumber = "ObjectNumber";
const char* const T_ColumnContents = "ColumnContents";
const char* const T_And = "And";
const char* const T_Or = "Or";
const char* const T_Not = "Not";
const char* const T_Wildcard = "Wildcard";
const char* const T_Ascending = "Ascending";
const char* const T_Descending = "Descending";
const char* const T_Lock = "Lock";
const char* const T_Hostname = "Hostname";
const char* const T_Shared = "Shared";
const char* const T_Identifier = "Identifier";
const char* const T_ConnId = "ConnId";
const char* const T_Picture = "Picture";
const char* const T_Filename = "Filename";
const char* const T_VQMFilename = "VQMFilename";
const char* const T_ImportBy = "ImportBy";
const char* const T_Copy = "Copy";
const char* const T_Reference = "Reference";
const char* const T_EPSF = "EPSF";
const char* const T_WinBMP = "WinBMP";
const char* const T_OLEBMP = "OLEBMP";
const char* const T_WinWMF = "WinWMF";
const char* const T_PICT = "PICT";
const char* const T_IsCompressed = "IsCompressed";
const char* const T_Create = "Create";
const char* const T_Delete = "Delete";
const char* const T_Final = "Final";
const char* const T_Initial = "Initial";
const char* const T_Intermediate = "Intermediate";
const char* const T_LinkModule = "LinkModule";
const char* const T_Modify = "Modify";
const char* const T_Module = "Module";
const char* const T_OutLink = "OutLink";
const char* const T_OleObj = "OleObj";
const char* const T_PartDepend = "PartDepend";
const char* const T_Partition = "Partition";
const char* const T_PartType = "PartType";
const char* const T_Path = "Path";
const char* const T_Tree = "Tree";
const char* const T_TreeExclude = "TreeExclude";
const char* const T_TreeInclude = "TreeInclude";
const char* const T_Version = "Version";
const char* const T_Return = "Return";
const char* const T_Writable = "Writable";
const char* const T_FolderName = "FolderName";
const char* const T_ReturnDate = "ReturnDate";
const char* const T_ReturnBy = "ReturnBy";
const char* const T_RejoinDate = "RejoinDate";
const char* const T_RejoinBy = "RejoinBy";
const char* const T_ApplyDate = "ApplyDate";
const char* const T_AcceptDate = "AcceptDate";
const char* const T_Folder = "Folder";
const char* const T_Linkset = "Linkset";
const char* const T_FontTableEntry = "FontTableEntry";
const char* const T_FontNum = "FontNum";
const char* const T_FontFamily = "FontFamily";
const char* const T_FontCharset = "FontCharset";
const char* const T_FontFprq = "FontFprq";
const char* const T_FontCpg = "FontCpg";
const char* const T_FontName = "FontName";
const char* const T_FontDefault = "FontDefault";
const char* const T_Agent = "Agent";
const char* const T_Users = "Users";
const char* const T_Groups = "Groups";
const char* const T_GroupsAccessControls = "GroupsAccessControls";
const char* const T_AgentList = "AgentList";
const char* const T_EmailList = "EmailList";
const char* const T_FullName = "FullName";
const char* const T_Email = "Email";
const char* const T_Address = "Address";
const char* const T_Telephone = "Telephone";
const char* const T_SystemLogin = "SystemLogin";
const char* const T_Sequence = "Sequence";
const char* const T_pwRequired = "pwRequired";
const char* const T_pwLifetime = "pwLifetime";
const char* const T_pwMinLength = "pwMinLength";
const char* const T_pwMayChange = "pwMayChange";
const char* const T_EmailUpdates = "EmailUpdates";
const char* const T_LoginPolicy = "LoginPolicy";
const char* const T_AccountsDisabled = "AccountsDisabled";
const char* const T_Disabled = "Disabled";
const char* const T_DisableThreshold = "DisableThreshold";
const char* const T_LoggingSuccess = "LoggingSuccess";
const char* const T_LoggingFailure = "LoggingFailure";
const char* const T_DirectoryHeader = "DirectoryHeader";
const char* const T_AgentDirectory = "AgentDirectory";
const char* const T_UserClass = "UserClass";
const char* const T_MayEditVQM = "MayEditVQM";
const char* const T_DateFormat = "DateFormat";
const char* const T_MailServer = "MailServer";
const char* const T_MailServerAccount = "MailServerAccount";
const char* const T_MinimumPasswordLength = "MinimumPasswordLength";
const char* const T_SaveOLEPicturesForUNIX = "SaveOLEPicturesForUNIX";
const char* const T_SaveOLEInHistory = "SaveOLEInHistory";
const char* const T_OpenOLEInPlace = "OpenOLEInPlace";
const char* const T_BaselineDeletionEnabled = "BaselineDeletionEnabled";
const char* const T_DefaultColourScheme = "DefaultColourScheme";
const char* const T_BackdoorCount = "BackdoorCount";
const char* const T_DatabaseName = "DatabaseName";
const char* const T_ReconfirmPasswordRequired = "ReconfirmPasswordRequired";
const char* const T_ReconfirmPasswordTimeout = "ReconfirmPasswordTimeout";
const char* const T_RequireAlphaInPassword = "RequireAlphaInPassword";
const char* const T_RequireNumberInPassword = "RequireNumberInPassword";
const char* const T_RequireSymbolInPassword = "RequireSymbolInPassword";
const char* const T_MinPasswordGeneration = "MinPasswordGeneration";
const char* const T_MinPasswordAgeInDays = "MinPasswordAgeInDays";
const char* const T_DefaultPasswordExpiry = "DefaultPasswordExpiry";
const char* const T_DefaultCommandLinePasswordDisabled = "DefaultCommandLinePasswordDisabled";
const char* const T_UserMayUseCommandLinePassword = "UserMayUseCommandLinePassword";
const char* const T_DefaultMayChangePassword = "DefaultMayChangePassword";
const char* const T_ControlVQMAccess = "ControlVQMAccess";
const char* const T_Value = "Value";
const char* const T_ApplyModuleDiscussionControl = "ApplyModuleDiscussionControl";
const char* const T_FullDiscussionAccessByDefault = "FullDiscussionAccessByDefault";
const char* const T_AccessControl = "AccessControl";
const char* const T_AccessRecord = "AccessRecord";
const char* const T_ImpliedAccess = "ImpliedAccess";
const char* const T_PartitionMask = "PartitionMask";
const char* const T_PartitionLocks = "PartitionLocks";
const char* const T_PartitionLock = "PartitionLock";
const char* const T_LinkModuleDescriptor = "LinkModuleDescriptor";
const char* const T_SourceName = "SourceName";
const char* const T_SourceIndex = "SourceIndex";
const char* const T_TargetName = "TargetName";
const char* const T_TargetIndex = "TargetIndex";
const char* const T_Overridable = "Overridable";
const char* const T_Mandatory = "Mandatory";
const char* const T_Disallowed = "Disallowed";
const char* const T_Entries = "Entries";
const char* const T_IndexEntry = "IndexEntry";
const char* const T_InProgress = "InProgress";
const char* const T_TrigKind = "TrigKind";
const char* const T_TrigName = "TrigName";
const char* const T_TrigPriority = "TrigPriority";
const char* const T_TrigGenericMod = "TrigGenericMod";
const char* const T_TrigTLC = "TrigTLC";
const char* const T_TrigMod = "TrigMod";
const char* const T_TrigLevelMod = "TrigLevelMod";
const char* const T_TrigObj = "TrigObj";
const char* const T_TrigAttr = "TrigAttr";
const char* const T_TrigType = "TrigType";
const char* const T_TrigEvent = "TrigEvent";
const char* const T_TrigTreeIndex = "TrigTreeIndex";
const char* const T_TrigNodeAbsno = "TrigNodeAbsno";
const char* const T_TrigAttrName = "TrigAttrName";
const char* const T_TrigStoreMod = "TrigStoreMod";
const char* const T_SigInfo = "SigInfo";
const char* const T_SigLabelSpecifier = "SigLabelSpecifier";
const char* const T_SignatoryACL = "SignatoryACL";
const char* const T_LabelSpecifierACL = "LabelSpecifierACL";
const char* const T_SigEntry = "SigEntry";
const char* const T_SigLabel = "SigLabel";
const char* const T_SigLabelOptions = "SigLabelOptions";
const char* const T_SigComment = "SigComment";
const char* const T_SigUnreadableAttr = "SigUnreadableAttr";
const char* const T_SigHash = "SigHash";
const char* const T_DocumentVersion = "DocumentVersion";
const char* const T_LdapAgentRDN = "LdapAgentRDN";
const char* const T_Word = "Word";
const char* const T_AltWord = "AltWord";
const char* const T_DictionaryACL = "DictionaryACL";
const char* const T_AssociationList = "AssociationList";
const char* const T_Item = "Item";
const char* const T_RemoteDatabaseHost = "RemoteDatabaseHost";
const char* const T_RemoteDatabaseWebservicePath = "RemoteDatabaseWebservicePath";
const char* const T_RemoteDatabasePort = "RemoteDatabasePort";
const char* const T_InteropPropertiesPath = "InteropPropertiesPath";
const char* const T_InteropLocalDatabaseID = "InteropLocalDatabaseID";
const char* const T_InteropUserID = "InteropUserID";
const char* const T_TomcatDatabaseHost = "TomcatDatabaseHost";
const char* const T_V6Encoding = "V6Encoding";
const char* const T_BaselineSet = "BaselineSet";
const char* const T_ModuleReference = "ModuleReference";
const char* const T_Status = "Status";
const char* const T_Major = "Major";
const char* const T_Minor = "Minor";
const char* const T_Floating = "Floating";
const char* const T_Project = "Project";
const char* const T_IsPublished = "IsPublished";
const char* const T_EndProject = "EndProject";
const char* const T_Views = "Views";
const char* const T_EndViews = "EndViews";
const char* const T_EndModule = "EndModule";
const char* const T_LastModified = "LastModified";
const char* const T_Registry = "Registry";
const char* const T_RegistryEntry = "RegistryEntry";
const char* const T_WindowStation = "WindowStation";
const char* const T_ModuleForms = "ModuleForms";
const char* const T_ModuleForm = "ModuleForm";
const char* const T_AttrList = "AttrList";
const char* const T_Properties = "Properties";
const char* const T_Left = "Left";
const char* const T_Right = "Right";
const char* const T_Like = "Like";
const char* const T_Equal = "Equal";
const char* const T_Data = "Data";
const char* const T_SystemLocale = "SystemLocale";
const char* const T_Expression = "Expression";
const char* const T_Field = "Field";
const char* const T_Error = "Error";
const char* const T_ErrorString = "ErrorString";
const char* const T_ErrorCode = "ErrorCode";
const char* const T_DataVersion = "DataVersion";
const char* const T_VerifyOnly = "VerifyOnly";
const char* const T_DcnMessages = "DcnMessages";
const char* const T_DcnContainer = "DcnContainer";
const char* const T_DcnModuleSave = "DcnModuleSave";
const char* const T_DcnAbsnos = "DcnAbsnos";
const char* const T_Discussion = "Discussion";
const char* const T_Comment = "Comment";
const char* const T_CreateDiscussion = "CreateDiscussion";
const char* const T_AddComment = "AddComment";
const char* const T_ModuleIndex = "ModuleIndex";
const char* const T_AbsNo = "AbsNo";
const char* const T_ModificationTimestamp = "ModificationTimestamp";
const char* const T_ObjectTimestamp = "ObjectTimestamp";
const char* const T_Summary = "Summary";
const char* const T_UserId = "UserId";
const char* const T_UserName = "UserName";
const char* const T_Text = "Text";
const char* const T_BaselineIndex = "BaselineIndex";
const char* const T_WasCurrent = "WasCurrent";
const char* const T_DiscussionId = "DiscussionId";
const char* const T_SequenceNumber = "SequenceNumber";
const char* const T_LeaveDiscussionOpen = "LeaveDiscussionOpen";
const char* const T_ToOpenDiscussion = "ToOpenDiscussion";
const char* const T_RelationalId = "RelationalId";
const char* const T_CreateUserName = "CreateUserName";
const char* const T_CreateFullName = "CreateFullName";
const char* const T_CreateUserId = "CreateUserId";
const char* const T_CreateModificationTimestamp = "CreateModificationTimestamp";
const char* const T_CreateObjectTimestamp = "CreateObjectTimestamp";
const char* const T_LastUserName = "LastUserName";
const char* const T_LastFullName = "LastFullName";
const char* const T_LastUserId = "LastUserId";
const char* const T_LastModificationTimestamp = "LastModificationTimestamp";
const char* const T_LastObjectTimestamp = "LastObjectTimestamp";
const char* const T_VersionIndex = "VersionIndex";
const char* const T_FirstVersion = "FirstVersion";
const char* const T_LastVersion = "LastVersion";
const char* const T_NextSequenceNumber = "NextSequenceNumber";
const char* const T_ParentRelationalId = "ParentRelationalId";
const char* const T_ParentSequenceNumber = "ParentSequenceNumber";
const char* const T_ExternalId = "ExternalId";
const char* const T_DiscussionExternalId = "DiscussionExternalId";
const char* const T_CommentExternalId = "CommentExternalId";
const char* const T_DiscussionFilter = "DiscussionFilter";
const char* const T_FilteredDiscussion = "FilteredDiscussion";
const char* const T_DeleteDiscussion = "DeleteDiscussion";
const char* const T_RIF_Data_Def = "RIF_Data_Def";
const char* const T_RIF_Document = "RIF_Document";
const char* const T_RIF_Folder = "RIF_Folder";
const char* const T_RIFDatabaseSignature = "RIFDatabaseSignature";
const char* const T_RIFRepositorySignature = "RIFRepositorySignature";
const char* const T_RIFItemSignature = "RIFItemSignature";
const char* const T_RIFDefinitionIdentifier = "RIFDefinitionIdentifier";
const char* const T_RIFExportedPackageIdentifier = "RIFExportedPackageIdentifier";
const char* const T_RIFPackageIdentifier = "RIFPackageIdentifier";
const char* const T_RIFSequenceNumber = "RIFSequenceNumber";
const char* const T_RIFTimestamp = "RIFTimestamp";
const char* const T_RIFMergeRequired = "RIFMergeRequired";
const char* const T_RIFMergeStarted = "RIFMergeStarted";
const char* const T_RIFCreationTime = "RIFCreationTime";
const char* const T_RIFImportTime = "RIFImportTime";
const char* const T_RIFMergeTime = "RIFMergeTime";
const char* const T_RIFImportUser = "RIFImportUser";
const char* const T_RIFMergeUser = "RIFMergeUser";
const char* const T_RIFExportUser = "RIFExportUser";
const char* const T_RIFLockState = "RIFLockState";
const char* const T_RIFModuleRifId = "RIFModuleRifId";
const char* const T_RIFExportRecord = "RIFExportRecord";
const char* const T_RIFExportRecoveryUser = "RIFExportRecoveryUser";
const char* const T_RIFExportRecoveryTimestamp = "RIFExportRecoveryTimestamp";
const char* const T_NonEditableInKFP = "NonEditableInKFP";
// The same text as T_ExternalLinks: in a stream the two cannot be told apart, so the surrounding
// token has to settle which is meant.
const char* const Tag_ExternalLinks = "ExternalLinks";
const char* const Tag_MailPrefixText = "MailPrefixText";
const char* const Tag_LoginFailureText = "LoginFailureText";
const char* const Tag_EditVQMControlled = "EditVQMControlled";
const char* const Tag_SecureVQMEnabled = "SecureVQMEnabled";
const char* const Tag_DisableBatchMode = "DisableBatchMode";
const char* const Tag_RemoteChangeAppliedOn = "RemoteChangeAppliedOn";
const char* const Tag_RemoteChangeOccurredOn = "RemoteChangeOccurredOn";
const char* const Tag_RemoteUser = "RemoteUser";
const char* const Tag_QZGUID = "QZGUID";
const char* const Tag_UWQGUID = "UWQGUID";
const char* const Tag_QzVersionOffset = "QzVersionOffset";
const char* const Tag_LegacyCodepage = "LegacyCodepage";
const char* const Tag_LegacyUserlistCodepage = "LegacyUserlistCodepage";
const char* const Tag_PreloadView = "PreloadView";
const char* const Tag_PreloadName = "PreloadName";
const char* const Tag_Maximized = "Maximized";
const char* const Tag_UseDefaultTableAttribute = "UseDefaultTableAttribute";
const char* const Tag_EnableDefaultTableAttribute = "EnableDefaultTableAttribute";
const char* const Tag_OverrideTableAttribute = "OverrideTableAttribute";
const char* const Tag_DefaultTableAttribute = "DefaultTableAttribute";
const char* const Tag_MainColumnAutoindentation = "MainColumnAutoindentation";
const char* const Tag_DiscussionBaseline = "DiscussionBaseline";
const char* const Tag_DiscussionMaxComment = "DiscussionMaxComment";
const char* const Tag_DiscussionUserReply = "DiscussionUserReply";
const char* const Tag_DiscussionCurrentVersion = "DiscussionCurrentVersion";
const char* const Tag_discussLayoutOption = "discussLayoutOption";
const char* const Tag_commentLayoutOption = "commentLayoutOption";
const char* const Tag_Welcome = "Welcome";
const char* const Tag_OSLCRootServices = "OSLCRootServices";
const char* const Tag_OSLCServiceProviders = "OSLCServiceProviders";
const char* const Tag_OSLCLinkTypes = "OSLCLinkTypes";
const char* const Tag_OAuthConsumers = "OAuthConsumers";
const char* const Tag_discussionAccessList = "discussionAccessList";
const char* const Tag_ContainingView = "ContainingView";
const char* const Tag_LinkRelationship = "LinkRelationship";
// Differs from T_Uri in more than case: the text here is "UriType", there it is "Uri".
const char* const T_URI = "UriType";
// The text repeats the constant's own name, prefix included, as do those of the next four. The
// prefix is part of what is matched.
const char* const T_TextVersion5 = "T_TextVersion5";
const char* const T_StringValue = "T_StringValue";
const char* const T_PlainTextChars = "T_PlainTextChars";
const char* const T_PlainTextSymbols = "T_PlainTextSymbols";
const char* const T_PlainTextUnicode = "T_PlainTextUnicode";
// Stands for the closing bracket rather than a name. isEndName recognises it by address or by
// text, and get_token then clears endPending instead of textPending.
const char* const T_EndToken = ">";
// The same text as T_Deleted, so is_token answers alike for both.
const char* const T_ShowDeleted = "Deleted";
const char* const T_ToolTipsDisp = "ToolTips";
const char* const T_ShowTables = "Tables";
const char* const T_ShowPictures = "Pictures";
const char* const T_DiscussionLayoutVQM = "T_DiscussionLayoutVQM";
const char* const T_DiscussionIndicatorVQM = "T_DiscussionIndicatorVQM";
const char* const T_Info_Text = "DoInfoAsText";
// The space inside matters. For a token "Deleted By", is_token(T_Deleted) is true too, since white
// space follows the seven letters it compares. A caller that expects both must ask for this one,
// or for T_DeletedOn, before T_Deleted.
const char* const T_DeletedBy = "Deleted By";
const char* const T_DeletedOn = "Deleted On";
// The same text as T_AbsNo; the two constants can stand for each other.
const char* const T_Absno = "AbsNo";
const char* const T_PasswdProt = "PasswdProtected";
const char* const T_Access_Def = "AccessDef";
const char* const T_Access_Val = "AccessVal";
const char* const T_HF = "HeadersFooters";
const char* const T_TitleEvery = "TitleEveryPage";
const char* const T_BreakAt = "BreakAtLevel";
const char* const T_ServPort = "ServerPort";
const char* const T_ServHost = "ServerHost";
const char* const T_PartDef = "Partdef";
const char* const T_ARType = "AR_Type";
const char* const T_ARIndex = "AR_Index";
const char* const T_AROriginalIndex = "AR_OrigionalIndex";
const char* const T_ARComponent = "T_ARComponent";
const char* const T_ARComment = "T_ARComment";
const char* const T_ARNumberOfFiles = "T_ARNumberOfFiles";
const char* const T_MaxFailedLogins = "MaxFailLogins";
const char* const T_numFailedLogins = "NumFailures";
const char* const T_mayPartition = "MayPartition";
const char* const T_mayCreateTopLevelFolders = "MayCreateTopLevelFolders";
const char* const T_mayArchive = "MayArchive";
const char* const T_mayOverrideAccessControls = "MayOverrideAccessControls";
const char* const T_mayEditUserList = "MayEditUserList";
const char* const T_mayEditGroupList = "MayEditGroupList";
const char* const T_mayManageDatabase = "MayManageDatabase";
// Words to be stored as text and compared with case; getInteger does not take them for 1 and 0.
const char* const T_True = "true";
const char* const T_False = "false";
const char* const Tag_MessageOfTheDayOptionEnabled = "MesssageOptionEnabled";
const char* const Tag_ModuleForms = "TagModuleForms";
// Short codes for the comparisons. "GT" is the beginning of "GTE" and "LT" of "LTE", but the 'E'
// behind them is no white space, so is_token does not confuse them.
const char* const T_NotEqual = "NEQ";
const char* const T_GreaterThanEqual = "GTE";
const char* const T_LessThanEqual = "LTE";
const char* const T_GreaterThan = "GT";
const char* const T_LessThan = "LT";
// From here to Tag_CreationSupported the texts begin with an underscore. It keeps "_Name" and
// "_URL", for instance, from matching a token without one.
const char* const Tag_Show = "_Show";
const char* const Tag_Image = "_Image";
const char* const Tag_Title = "_Title";
const char* const Tag_BodyText = "_BodyText";
const char* const Tag_Label = "_Label";
const char* const Tag_URL = "_URL";
const char* const Tag_LinkLabel = "_LinkLabel";
const char* const Tag_LinkImage = "_LinkImage";
const char* const Tag_LinkURL = "_LinkURL";
const char* const Tag_Name = "_Name";
const char* const Tag_RootServicesUri = "_RootServicesUri";
const char* const Tag_ConsumerKey = "_ConsumerKey";
const char* const Tag_SharedSecret = "_SharedSecret";
const char* const Tag_OAuthDomain = "_OAuthDomain";
const char* const Tag_Trusted = "_Trusted";
const char* const Tag_Size = "_SizeL";
const char* const Tag_ServerRootServicesUri = "_ServerRootServicesUri";
// Written in capitals, unlike the "Uri" at the end of Tag_RootServicesUri; case counts when tokens
// are compared.
const char* const Tag_Uri = "_URI";
const char* const Tag_ServiceTypeUri = "_ServiceTypeURI";
const char* const Tag_XmlNamespaceUri = "_XmlNamespaceUri";
const char* const Tag_MediaType = "_MediaType";
const char* const Tag_CatalogElementName = "_CatalogElementName";
const char* const Tag_ReferenceContainerElementName = "_ReferenceContainerElementName";
const char* const Tag_NameGlobalizedKey = "_NameGlobalizedKey";
const char* const Tag_NameGlobalizedBundleName = "_NameGlobalizedBundleName";
const char* const Tag_CreationSupported = "_CreationSupported";
const char* const T_InitialiseRelationalStore = "IRS";
const char* const T_DiscussionDeleted = "IsDiscussionDeleted";
const char* const T_RIF_DataView = "RIF_Data_View";
const char* const T_RIF_WQFView = "RIF_WQF_View";
const char* const T_RIF_WQFScope = "RIF_WQF_Scope";
// Begins with the whole text of T_RIF_Data_Def. The underscore that follows it is not white space,
// so a token of this name does not match the shorter one.
const char* const T_RIF_DataDef = "RIF_Data_Def_V2";
const char* const T_RIF_DataVer = "RIF_Data_Version";
const char* const T_RIFID = "RIF_ID";
const char* const T_RIF_ProjDef = "RIF_Proj_Def";
const char* const T_RIF_WQFVersion = "RIF_WQF_Version";
const char* const T_RIF_WQFDescription = "RIF_WQF_Desc";
const char* const T_RIF_CreatedLocally = "RIF_Created_Locally";
// The text has a small 'c', where T_RIFMergeRequired and T_RIFMergeStarted have a capital after
// "Merge". The comparison heeds case, so it must be kept exactly so; the same goes for the 'd' in
// the next one.
const char* const T_RIFMergeCompleted = "RIFMergecompleted";
const char* const T_RIFMergeDisabled = "RIFMergedisabled";
