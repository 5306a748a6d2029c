// MD5 (RFC 1321) and time-based UUIDs (RFC 4122 version 1) whose node is
// taken from a digest of system information.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <unistd.h>

#include "directory/qoj_internal.h"

extern "C" {

// Computes MD5 digests and builds version 1 UUIDs from the clock, a random clock sequence and a
// node cut from such a digest. Hashing runs MD5Init, MD5Update as often as needed, then MD5Final,
// with the state held in the caller's MD5_CTX. A UUID string starts in mvxlib_create_guid:
// uuid_create gathers the parts and has them packed, and the result is then formatted. Static
// variables carry the last stamp, the node and the seeding flag between calls.
unsigned char PADDING[64] = {0x80};

void MD5Transform(uint32_t state[4], const unsigned char block[64]);
void Encode(unsigned char* output, const uint32_t* input, unsigned int len);
void Decode(uint32_t* output, const unsigned char* input, unsigned int len);
void MD5_memcpy(unsigned char* output, const unsigned char* input, unsigned int len);
void MD5_memset(unsigned char* output, int value, unsigned int len);

#define QOJ_F(x, y, z) (((x) & (y)) | ((~x) & (z)))
#define QOJ_G(x, y, z) (((x) & (z)) | ((y) & (~z)))
#define QOJ_H(x, y, z) ((x) ^ (y) ^ (z))
#define QOJ_I(x, y, z) ((y) ^ ((x) | (~z)))
#define QOJ_ROTL(x, n) (((x) << (n)) | ((x) >> (32 - (n))))
#define QOJ_STEP(f, a, b, c, d, x, s, ac)     \
    {                                         \
        (a) += f((b), (c), (d)) + (x) + (ac); \
        (a) = QOJ_ROTL((a), (s));             \
        (a) += (b);                           \
    }

void MD5Init(MD5_CTX* context)
{
    context->count[0] = context->count[1] = 0;
    context->state[0] = 0x67452301;
    context->state[1] = 0xefcdab89;
    context->state[2] = 0x98badcfe;
    context->state[3] = 0x10325476;
}

void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length)
{
    unsigned int index = (context->count[0] >> 3) & 0x3F;
    // count is a 64-bit total of bits, low word first. A sum below its addend means the low word
    // wrapped: 0xfffffff8 plus 8 gives 0, so one is carried.
    if ((context->count[0] += length << 3) < (length << 3)) context->count[1]++;
    context->count[1] += length >> 29;
    unsigned int partLen = 64 - index;
    unsigned int i = 0;
    if (length >= partLen) {
        MD5_memcpy(&context->buffer[index], input, partLen);
        MD5Transform(context->state, context->buffer);
        // With index 60 and length 70, 4 bytes complete the buffer, input[4] to input[67] is
        // hashed in place, and the last 2 bytes are kept for the next call.
        for (i = partLen; i + 63 < length; i += 64) MD5Transform(context->state, &input[i]);
        index = 0;
    }
    MD5_memcpy(&context->buffer[index], &input[i], length - i);
}

void MD5Final(unsigned char digest[16], MD5_CTX* context)
{
    unsigned char bits[8];
    // The length must be saved before padding, because the MD5Update calls below advance count
    // too.
    Encode(bits, context->count, 8);
    unsigned int index = (context->count[0] >> 3) & 0x3f;
    // Pads to 56 modulo 64 so that the 8 length bytes end a block exactly. An index of 3 takes 53
    // bytes; an index of 56 leaves no room for the length and takes 64, the full size of PADDING.
    unsigned int padLen = index < 56 ? 56 - index : 120 - index;
    MD5Update(context, PADDING, padLen);
    MD5Update(context, bits, 8);
    Encode(digest, context->state, 16);
    MD5_memset(reinterpret_cast<unsigned char*>(context), 0, sizeof(*context));
}

void MD5Transform(uint32_t state[4], const unsigned char block[64])
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    Decode(x, block, 64);
    static const uint32_t K[64] = {
        0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
        0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
        0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
        0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
        0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
        0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
        0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
        0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
        0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
        0xeb86d391};
    static const int S[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
    for (int i = 0; i < 64; ++i) {
        int round = i / 16;
        int k;
        uint32_t f;
        switch (round) {
        case 0:
            f = QOJ_F(b, c, d);
            k = i;
            break;
        case 1:
            f = QOJ_G(b, c, d);
            // Later rounds visit the 16 words in another order, still using each once. Step 17
            // reads word (5 * 17 + 1) % 16 = 6 and rotates by S[1][1] = 9.
            k = (5 * i + 1) % 16;
            break;
        case 2:
            f = QOJ_H(b, c, d);
            k = (3 * i + 5) % 16;
            break;
        default:
            f = QOJ_I(b, c, d);
            k = (7 * i) % 16;
            break;
        }
        uint32_t t = a + f + x[k] + K[i];
        a = d;
        d = c;
        c = b;
        b = b + QOJ_ROTL(t, S[round][i % 4]);
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    MD5_memset(reinterpret_cast<unsigned char*>(x), 0, sizeof x);
}

// Writes the low byte first whatever the host's byte order: 0x67452301 becomes 01 23 45 67. len
// counts bytes and must be a multiple of 4.
void Encode(unsigned char* output, const uint32_t* input, unsigned int len)
{
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4) {
        output[j] = static_cast<unsigned char>(input[i] & 0xff);
        output[j + 1] = static_cast<unsigned char>((input[i] >> 8) & 0xff);
        output[j + 2] = static_cast<unsigned char>((input[i] >> 16) & 0xff);
        output[j + 3] = static_cast<unsigned char>((input[i] >> 24) & 0xff);
    }
}

// Inverse of Encode. The casts precede the shifts because a byte of 0x80 or more, moved up 24 bits
// as an int, would reach the sign bit.
void Decode(uint32_t* output, const unsigned char* input, unsigned int len)
{
    for (unsigned int i = 0, j = 0; j < len; i++, j += 4)
        output[i] = static_cast<uint32_t>(input[j]) | (static_cast<uint32_t>(input[j + 1]) << 8) |
                    (static_cast<uint32_t>(input[j + 2]) << 16) |
                    (static_cast<uint32_t>(input[j + 3]) << 24);
}

void MD5_memcpy(unsigned char* output, const unsigned char* input, unsigned int len)
{
    if (len) std::memcpy(output, input, len);
}

void MD5_memset(unsigned char* output, int value, unsigned int len)
{
    // Writing through volatile keeps the compiler from dropping the clearing of memory that is
    // about to go out of use.
    volatile unsigned char* p = output;
    for (unsigned int i = 0; i < len; ++i) p[i] = static_cast<unsigned char>(value);
}

// ---- UUIDs ----------------------------------------------------------------------------------

static const int UUIDS_PER_TICK = 1024;
static bool gNodeMade = false;
static uint8_t gNode[6];
static bool gSeeded = false;
static uuid_time_t gLastReading = 0;
static uuid_time_t gLastStamp = 0;
static int gCount = UUIDS_PER_TICK;

// The first seed wins and later calls return at once, so a caller with its own seed must come
// before true_random.
void qoj_seed_random(uint64_t seed)
{
    if (gSeeded) return;
    gSeeded = true;
    std::srand(static_cast<unsigned>((seed >> 32) ^ (seed & 0xffffffffULL)));
}

// Counts 100-nanosecond units from the 1582 epoch of version 1 UUIDs. The clock gives
// microseconds, so two different readings are at least 10 units apart.
void get_system_time(uuid_time_t* uuid_time)
{
    struct timeval tp;
    gettimeofday(&tp, nullptr);
    *uuid_time = static_cast<uuid_time_t>(tp.tv_sec) * 10000000ULL +
                 static_cast<uuid_time_t>(tp.tv_usec) * 10ULL + 0x01B21DD213814000ULL;
}

// Up to 1024 calls may share one clock reading, told apart by gCount; after that the loop polls
// until the clock changes.
void get_current_time(uuid_time_t* timestamp)
{
    uuid_time_t now;
    for (;;) {
        get_system_time(&now);
        if (now != gLastReading) {
            gLastReading = now;
            gCount = 0;
            break;
        }
        if (gCount < UUIDS_PER_TICK - 1) {
            ++gCount;
            break;
        }
    }
    // Counting can overtake the clock. Reading 1000 used 20 times gives stamps 1000 to 1019; the
    // next reading, 1010, would fall back, so 1020 is used.
    uuid_time_t stamp = now + static_cast<uuid_time_t>(gCount);
    // A stamp never repeats or goes back within the process.
    if (stamp <= gLastStamp) stamp = gLastStamp + 1;
    gLastStamp = stamp;
    *timestamp = stamp;
}

void get_random_info(unsigned char seed[16])
{
    struct {
        struct sysinfo s;
        struct timeval t;
        char hostname[257];
    } r;
    // The whole struct is hashed, so padding and unfilled bytes need a fixed value. This also
    // leaves hostname terminated, as gethostname gets one byte less than the array.
    std::memset(&r, 0, sizeof r);
    sysinfo(&r.s);
    gettimeofday(&r.t, nullptr);
    gethostname(r.hostname, 256);
    MD5_CTX c;
    MD5Init(&c);
    MD5Update(&c, reinterpret_cast<unsigned char*>(&r), sizeof r);
    MD5Final(seed, &c);
}

// The digest includes the time of day, so the node is made once and cached to stay the same for
// the process.
void get_ieee_node_identifier(uint8_t node[6])
{
    if (!gNodeMade) {
        unsigned char seed[16];
        get_random_info(seed);
        // Sets the multicast bit, which RFC 4122 asks of nodes that are not real network
        // addresses: 0x3a becomes 0x3b.
        seed[0] |= 0x01;
        std::memcpy(gNode, seed, 6);
        gNodeMade = true;
    }
    std::memcpy(node, gNode, 6);
}

uint16_t true_random(void)
{
    if (!gSeeded) {
        uuid_time_t t;
        get_system_time(&t);
        qoj_seed_random(t / UUIDS_PER_TICK);
    }
    return static_cast<uint16_t>(std::rand() & 0xffff);
}

void format_uuid_v1(uuid_t* uuid, uint16_t clock_seq, uuid_time_t timestamp, uint8_t node[6])
{
    uuid->time_low = static_cast<uint32_t>(timestamp & 0xFFFFFFFF);
    uuid->time_mid = static_cast<uint16_t>((timestamp >> 32) & 0xFFFF);
    uuid->time_hi_and_version = static_cast<uint16_t>((timestamp >> 48) & 0x0FFF);
    uuid->time_hi_and_version |= (1 << 12);
    uuid->clock_seq_low = clock_seq & 0xFF;
    // Six bits of the sequence sit below the variant bits: 0x1234 gives 0x12 | 0x80 = 0x92 here
    // and 0x34 in the low byte.
    uuid->clock_seq_hi_and_reserved = (clock_seq & 0x3F00) >> 8;
    uuid->clock_seq_hi_and_reserved |= 0x80;
    std::memcpy(uuid->node, node, 6);
}

int uuid_create(uuid_t* uuid)
{
    uuid_time_t timestamp;
    uint8_t node[6];
    get_current_time(&timestamp);
    get_ieee_node_identifier(node);
    format_uuid_v1(uuid, true_random(), timestamp, node);
    return 1;
}

// Null in gives null out. The text is 36 characters and a terminator, which fits buf.
char* convert_uuid_to_string(uuid_t* u)
{
    if (!u) return nullptr;
    char buf[40];
    std::snprintf(buf, sizeof buf, "%8.8x-%4.4x-%4.4x-%2.2x%2.2x-%2.2x%2.2x%2.2x%2.2x%2.2x%2.2x",
                  u->time_low, u->time_mid, u->time_hi_and_version, u->clock_seq_hi_and_reserved,
                  u->clock_seq_low, u->node[0], u->node[1], u->node[2], u->node[3], u->node[4],
                  u->node[5]);
    return qoj::dup(buf);
}

char* mvxlib_create_guid(void)
{
    uuid_t u;
    uuid_create(&u);
    return convert_uuid_to_string(&u);
}

}  // extern "C"
