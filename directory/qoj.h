/*
 * Declares the C entry points, shared state and result codes with which a program opens a
 * directory session, authenticates users, runs searches and maintains registry and relationship
 * entries. A search runs from mvxlib_getsession_context through mvxlib_search_ext_s to
 * mvxlib_first_entry and mvxlib_next_entry, which hand out MVXLibEntry records whose values are
 * read by attribute id. Some creating calls take records as input, so a server record comes before
 * its facilities and two end types before a relationship type. Handles, configuration and the
 * progress of some searches live in process-wide state, so a new search or login works on the same
 * state as the one before.
 */
#ifndef KORVA_DIRECTORY_QOJ_H
#define KORVA_DIRECTORY_QOJ_H
// libqoj: the directory access library.  A plain C interface over one
// process-wide library session; every call leaves its result code in
// ldapErrCode.  Memory handed out comes from the library's counting
// allocators and goes back through its release functions.

#include <ldap.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- interface types ------------------------------------------------------------

// One attribute of an entry: its id (getMappedAttrId), its name and a
// NULL-terminated copy of its values.
typedef struct MVXLibEntryAttribute {
    // Unsigned here, while the functions that take an attributeId declare it int. Comparing the
    // two converts the int to unsigned, so -1 would compare as 4294967295.
    uint32_t attributeId;
    char* attributeName;
    char** values;
} MVXLibEntryAttribute;

// An entry: a NULL-ended array of attribute records (50 slots, grown when
// more are needed).
typedef struct MVXLibEntry {
    // Neither the slot count nor the number of records is stored, so a reader walks to the NULL.
    // 50 slots hold 49 records and the end mark; a 50th record needs a larger array first, and
    // this pointer must then be replaced because growing can move the array.
    MVXLibEntryAttribute** attributes;
} MVXLibEntry;

// Library information: client library version, directory server version,
// compatible library version named by the directory.
typedef struct MVXLibInfo {
    char* clientLibraryVersion;
    char* serverVersion;
    char* compatibleLibraryVersion;
} MVXLibInfo;

// MD5 (RFC 1321).
typedef struct MD5_CTX {
    // The running digest: four 32-bit words, 128 bits together, which become the 16 bytes that
    // MD5Final writes.
    uint32_t state[4];
    // MD5 works with a 64-bit message length in bits, kept here as two 32-bit words, so a carry
    // out of one word has to be added to the other.
    uint32_t count[2];
    // MD5 consumes input in blocks of 64 bytes. Bytes that don't fill a block wait here between
    // two MD5Update calls, so a context must not be reused or copied over halfway through a
    // message.
    unsigned char buffer[64];
} MD5_CTX;

// A version 1 UUID (RFC 4122 layout).
typedef struct uuid_t {
    // The fields add up to 4 + 2 + 2 + 1 + 1 + 6 = 16 bytes and fall on their natural alignment,
    // so the struct needs no padding. The integers are in host byte order in memory; written out
    // byte by byte, they have to go most significant byte first.
    uint32_t time_low;
    uint16_t time_mid;
    // The top four bits hold the version, 1 for this layout, and only the lower twelve belong to
    // the timestamp.
    uint16_t time_hi_and_version;
    // The top two bits are the variant. The six bits below them and the eight of clock_seq_low
    // form the 14-bit clock sequence, which keeps UUIDs apart when the clock is set back.
    uint8_t clock_seq_hi_and_reserved;
    uint8_t clock_seq_low;
    uint8_t node[6];
} uuid_t;

// Wide enough for the 60-bit version 1 timestamp, which is split over the struct as 32 bits in
// time_low, 16 in time_mid and 12 in time_hi_and_version.
typedef uint64_t uuid_time_t;

// Corporate partition description.
typedef struct PARTITION_INFO_T {
    char* adminDN;
    char* adminPassword;
    char* host;
    // Stored apart from sslEnabled, so the two have to agree: by convention 389 is the plain LDAP
    // port and 636 the one for LDAP over TLS.
    int port;
    char* primarySearchBaseSuffix;
    char* logonAttribute;
    int sslEnabled;
    char* description;
    int allowsBlankPassword;
    int isDomainController;
    char* peopleSearchBaseSuffix;
    char* groupSearchBaseSuffix;
    int searchBaseType;
    char* korvaGroupForUsers;
    char* korvaGroupForGroups;
    int isMetaSchemaConfigured;
} PARTITION_INFO_T;

// A single sign-on token: its type ("MVX_SSO_TOKEN") and value.
typedef struct MVXSSOToken {
    char* type;
    char* value;
} MVXSSOToken;

typedef struct RADIUS_INFO_T {
    char* host;
    int port;
    // RADIUS never sends this secret. Both ends must hold the same text, since it hides the
    // password in the request and proves that the reply is genuine.
    char* sharedSecret;
} RADIUS_INFO_T;

// ---- codes ------------------------------------------------------------------------

#define MVXLIB_CLIENT_LIBRARY_VERSION "5.2"

// 0, 1, 4, 7, 32, 49 and 80 have the numbers of the LDAP protocol's own result codes, so a
// server's answer of that kind can be passed on unchanged.
#define MVX_LDAPLIB_SUCCESS 0
#define MVX_LDAPLIB_OPERATIONS_ERROR 1
#define MVX_LDAPLIB_SIZELIMIT_EXCEEDED 4
#define MVX_LDAPLIB_AUTH_METHOD_NOT_SUPPORTED 7
#define MVX_LDAPLIB_NO_SUCH_OBJECT 32
#define MVX_LDAPLIB_INVALID_CREDENTIALS 49
#define MVX_LDAPLIB_FILTER_ERROR 57
#define MVX_LDAPLIB_OTHER 80
// 81, 85 and 91 are the classic LDAP C API numbers for failures on the client side. OpenLDAP's
// ldap.h uses negative numbers for them (its LDAP_TIMEOUT is -5), so compare a library result with
// these macros and not with the LDAP_ ones.
#define MVX_LDAPLIB_SERVER_DOWN 81
#define MVX_LDAPLIB_TIMEOUT 85
#define MVX_LDAPLIB_CONNECT_ERROR 91
// Codes from 3000 up are the library's own. They lie clear of the LDAP numbers above, which lets a
// single int carry either kind. The numbering has gaps, so don't index a table by code minus 3002.
#define MVX_LDAPLIB_CONNECTION_ERROR 3002
#define MVX_LDAPLIB_UNKNOWN_OPTION 3005
#define MVX_LDAPLIB_NOT_SUPPORTED 3006
#define MVX_LDAPLIB_SESSION_INVALID 3007
#define MVX_LDAPLIB_UNKNOWN_ERROR 3008
#define MVX_LDAPLIB_INVALID_INPUT 3009
#define MVX_LDAPLIB_CALLBACK_NOT_REGISTERED 3010
#define MVX_LDAPLIB_CHALLENGE_ISSUED 3011
#define MVX_LDAPLIB_INVALID_PARTITION_INFO 3025
#define MVX_LDAPLIB_UNABLE_TO_ADD_SERVER 3026
#define MVX_LDAPLIB_UNABLE_TO_ADD_FACILITY 3027
#define MVX_LDAPLIB_UNABLE_TO_DELETE_SERVER 3028
#define MVX_LDAPLIB_UNABLE_TO_DELETE_FACILITY 3029
#define MVX_LDAPLIB_UNABLE_TO_CREATE_KORVA_DB 3033
#define MVX_LDAPLIB_UNABLE_TO_CREATE_DATABASE_ROLE 3034
#define MVX_LDAPLIB_MVX_VERSION_NOT_SUPPORTED 3035
#define MVX_LDAPLIB_SERVER_ACTIVE 3040
#define MVX_LDAPLIB_SERVER_NOT_ACTIVE 3041
#define MVX_LDAPLIB_RADIUS_ERROR 3042
#define MVX_LDAPLIB_RADIUS_NOT_CONFIGURED 3044

#define MVXLIB_INFO_CLIENT_LIBRARY_VERSION 4000
#define MVXLIB_INFO_SERVER_VERSION 4001
#define MVXLIB_INFO_COMPATIBLE_LIBRARY_VERSION 4002
// Unlike the three items above, this one has no field in MVXLibInfo.
#define MVXLIB_INFO_INSTANCE_ID 4009

// Search types and the library's result codes are plain ints.
typedef int MVX_SEARCH_TYPE;
// Both typedefs are mere aliases of int and the prototypes below use plain int, so the compiler
// won't notice a search type passed where an operation or a result code is meant.
typedef int MVX_LDAPLIB_ERROR_CODE;

// Search types.
#define MVX_PEOPLE_SEARCH 5001
// Search types start at 5001, information items at 4000 and the library's own errors at 3002. A
// value of one group therefore can't be mistaken for a valid one of another.
#define MVX_GROUP_SEARCH 5002
#define MVX_USER_GROUPS_SEARCH 5003
#define MVX_USER_GROUP_MEMBERSHIP_SEARCH 5004
#define MVX_GROUP_MEMBERS_SEARCH 5005
#define MVX_APPLICATION_SERVER_SEARCH 5006
#define MVX_APPLICATION_FACILITY_SEARCH 5007

// Directory flavours.
#define MVX_VLV 0
#define MVX_PAGING 1

// Registry ids: facility types, status values.
#define FACILITY_RICH_CLIENT 33
#define FACILITY_WEB_CLIENT 34
#define FACILITY_WEB_SERVICE 35
// Types and statuses share one numbering: 33 to 35 and 39 are types, 36 and 37 statuses. A range
// check from 33 to 39 would accept a status as a type, so compare with the single values.
#define FACILITY_STATUS_ON 36
#define FACILITY_STATUS_OFF 37
#define FACILITY_APPLICATION_INTERNAL_1 39

#define MVX_MAX_PARTITIONS_VALUE 50
// The starting size of an entry's attribute array, including the slot for the NULL end mark. It
// equals MVX_MAX_PARTITIONS_VALUE by number only; the two can change separately.
#define MVXLIB_ENTRY_SLOTS 50

// ---- process-wide state -------------------------------------------------------------

extern int ldapErrCode;
extern int _memCnt;
// Holds at most 499 characters and the terminator. The size is part of this declaration, so
// changing it means changing the definition too and rebuilding whatever includes this header.
extern char _sslPath[500];
// The handles are shared by the whole process, and a reconnect can put another in their place.
// Read the variable again after such a call, because a copy taken earlier may refer to a closed
// connection.
extern LDAP* mvx_ld;
extern LDAP* corporate_admin_ld;
extern LDAP* corporate_user_ld;
extern char* mvx_Srv;
extern int mvx_Port;
extern int _mvxSSLEnabled;
extern int MVX_OPERATION_MODE;
extern int MVX_OP_MODE_SEARCH;
extern int MVX_OS_AUTH;
extern int isServerInStandaloneMode;
extern char* instanceID;
extern long MVXLIB_PRIMARY_CACHE_SIZE;
extern long MVXLIB_SECONDARY_CACHE_SIZE;
extern int MVXLIB_IS_RADIUS_CONFIGURED;
extern char* MVXLIB_SYSTEM_DEFAULT_DOMAIN;
extern PARTITION_INFO_T* PARTITION_INFO;
extern RADIUS_INFO_T* RADIUS_INFO;
extern int connection_retries;
extern int mechanism;
extern int operatingMechanism;
extern int current_search_type;
extern char* user_input_filter;
extern int user_uuid_generation_flag;
extern int user_authenticated;
extern int MVX_MAX_PARTITIONS;
extern char* CORP_PEOPLE_SEARCH_BASE;
extern char* CORP_GROUP_SEARCH_BASE;
// The const in these declarations covers the characters and not the pointer, so the compiler would
// still accept an assignment to the variable itself.
extern const char* MVXLIB_ROOT_SUFFIX;
extern const char* MVXLIB_ENTERPRISE_OID_ARC;
extern const char* MVX_PEOPLE_SRCH_BASE;
extern const char* MVX_GROUP_SRCH_BASE;
extern const char* MVX_APPLICATION_REGISTRY_BASE;
extern const char* bindingUser;
// The client key database below the directory of mvxlib_setcertdb_path.
extern const char* CERTDB_PATH;
// The last RADIUS failure's text (code 3042).
extern const char* radius_err_str;
// MD5 padding takes between 1 and 64 bytes, so one block of 64 always suffices. A message of 3
// bytes needs 53 to reach 56, where the 8-byte length completes the block; one of 56 bytes needs
// the full 64 to reach 120.
extern unsigned char PADDING[64];

// Error texts.
extern const char* MVX_LDAPLIB_SUCCESS_STR;
extern const char* MVX_LDAPLIB_OPERATIONS_ERROR_STR;
extern const char* MVX_LDAPLIB_AUTH_METHOD_NOT_SUPPORTED_STR;
extern const char* MVX_LDAPLIB_NO_SUCH_OBJECT_STR;
extern const char* MVX_LDAPLIB_INVALID_CREDENTIALS_STR;
extern const char* MVX_LDAPLIB_FILTER_ERROR_STR;
extern const char* MVX_LDAPLIB_OTHER_STR;
extern const char* MVX_LDAPLIB_CONNECTION_ERROR_STR;
extern const char* MVX_LDAPLIB_UNKNOWN_OPTION_STR;
extern const char* MVX_LDAPLIB_NOT_SUPPORTED_STR;
extern const char* MVX_LDAPLIB_SESSION_INVALID_STR;
extern const char* MVX_LDAPLIB_UNKNOWN_ERROR_STR;
extern const char* MVX_LDAPLIB_INVALID_INPUT_STR;
extern const char* MVX_LDAPLIB_CALLBACK_NOT_REGISTERED_STR;
// The texts on accounts, passwords and privileges go beyond the MVX_LDAPLIB_ codes defined above,
// so not every text can be found by taking a code's name and adding _STR.
extern const char* MVX_LDAPLIB_INACTIVE_USER_STR;
extern const char* MVX_LDAPLIB_PASSWORD_HAS_BEEN_RESET_STR;
extern const char* MVX_LDAPLIB_PASSWORD_HAS_EXPIRED_STR;
extern const char* MVX_LDAPLIB_PASSWORD_IN_HISTORY_STR;
extern const char* MVX_LDAPLIB_PASSWORD_ERR_MAX_REPEATED_CHARS_STR;
extern const char* MVX_LDAPLIB_PASSWORD_ERR_MIN_DIFF_CHARS_STR;
extern const char* MVX_LDAPLIB_ACCOUNT_LOCKED_STR;
extern const char* MVX_LDAPLIB_PASSWORD_TOO_SHORT_STR;
extern const char* MVX_LDAPLIB_NO_PRIVILEGE_ERROR_STR;
extern const char* MVX_LDAPLIB_INVALID_PARTITION_INFO_STR;
extern const char* MVX_LDAPLIB_UNABLE_TO_ADD_SERVER_STR;
extern const char* MVX_LDAPLIB_UNABLE_TO_ADD_FACILITY_STR;
extern const char* MVX_LDAPLIB_UNABLE_TO_DELETE_SERVER_STR;
extern const char* MVX_LDAPLIB_UNABLE_TO_DELETE_FACILITY_STR;
extern const char* MVX_LDAPLIB_SSO_TIMEOUT_ERROR_STR;
extern const char* MVX_LDAPLIB_SSO_AUTHENTICATION_ERROR_STR;
extern const char* MVX_LDAPLIB_UNABLE_TO_CREATE_KORVA_DB_STR;
extern const char* MVX_LDAPLIB_UNABLE_TO_CREATE_DATABASE_ROLE_STR;
extern const char* MVX_LDAPLIB_MVX_VERSION_NOT_SUPPORTED_STR;
extern const char* MVX_LDAPLIB_PASSWORD_ERR_MIN_NUM_CHARS_STR;
extern const char* MVX_LDAPLIB_PASSWORD_ERR_MIN_SYM_CHARS_STR;
extern const char* MVX_LDAPLIB_PASSWORD_POLICY_NOT_AVAILABLE_STR;
extern const char* MVX_LDAPLIB_PASSWORD_ERR_MIN_OTHER_CHARS_STR;

// Filter and attribute-list constants.
extern const char* MVX_CONSTANT_PEOPLE_CLASSFILTER_STR;
extern const char* MVX_CONSTANT_GROUP_CLASSFILTER_STR;
extern const char* MVX_CONSTANT_EQUALS;
extern const char* MVX_CONSTANT_COMMA;
extern const char* MVXLIB_WIN_SYSTEM_USER_NAME;
extern const char* MVX_CONSTANT_APPLICATION_SERVER_CLASSFILTER_STR;
extern const char* MVX_CONSTANT_APPLICATION_FACILITY_CLASSFILTER_STR;
// The bounds of these lists aren't declared, so sizeof can't be applied to them here. The LDAP
// search functions expect an attribute list to end in NULL, and any name added must stay in front
// of that mark. The elements are char* and not const char* because that is the type those
// functions take.
extern char* MVXLIB_USER_ATTR_LIST[];
extern char* MVXLIB_EXT_USER_ATTR_LIST[];
extern char* MVXLIB_GROUP_ATTR_LIST[];
extern char* MVXLIB_APPLICATION_SERVER_ATTR_LIST[];
extern char* MVXLIB_APPLICATION_FACILITY_ATTR_LIST[];
extern char* MVXLIB_KORVA_DATABASE_ATTR_LIST[];

// ---- handshake and session ------------------------------------------------------------

int mvxlib_init(char** challenge, const char* answer);
// Set this before opening a session with tls, as the client key database is looked up below this
// directory.
char* mvxlib_setcertdb_path(const char* directory);
// The returned handle is the session argument of the calls below, and mvxlib_unbind ends it. The
// record behind info goes back through mvxlib_mvxlibinfo_free and not through mvxlib_memfree,
// which takes a single block.
LDAP* mvxlib_getsession_context(const char* host, int port, MVXLibInfo** info, int tls);
int mvxlib_get_connection_status(LDAP* session);
int mvxlib_validate_server_details(const char* host, int port, int tls);
// Don't pass the handle to any further call afterwards.
int mvxlib_unbind(LDAP* session);
int mvxlib_uninitialize_lib(void);
// item is one of the MVXLIB_INFO_ values, 4000 and up, and not a field position.
int mvxlib_get_mvxlibinfo(MVXLibInfo* info, int item, char** value);
int mvxlib_get_last_error(LDAP* session, char** message);
int mvxlib_enable_paging(int flag);
void mvxlib_flush_cache(void);

// The caller's answer to a challenge, computed with the library's own copy of
// the transformations: the transformed number's digit count (one digit), its
// digits, then the challenge.  Released with mvxlib_memfree.
char* clientResponse(const char* challenge);
// A reply has no separators; its leading digit tells where the result ends and the challenge
// begins. If the result were 1234 and the challenge 57, the reply would be 4, 1234 and 57 joined:
// 4123457. A single count digit can describe a result of at most nine digits, while an int can
// have ten.
char* constructReplyForServer(int result, const char* challenge);
// The transformation a challenge's first digit selects; always positive.
int mvxlib_challenge_transform(int selector, int number);

// ---- memory ----------------------------------------------------------------------------

void mvxlib_memfree(void* block);
// The size is in bytes and has to include the terminator: "abc" needs 4. Release the block with
// mvxlib_memfree and not with free, which would bypass the library's counting.
char* mvxlib_str_malloc(size_t size);
// The count is in pointers, not bytes. Three values fill four slots, since the last one holds the
// NULL that the readers and mvxlib_free_values rely on.
char** mvxlib_arr_malloc(size_t count);
MVXLibInfo* mvxlib_mvxlibinfo_malloc(void);
char** mvxlib_duparray(char** values);
char* _mvxlib_dupString(const char* text);
// No length is passed, so the NULL is the only mark of the end. Setting an element in the middle
// to NULL would hide those behind it from this function; close the gap before releasing the array.
void mvxlib_free_values(char** values);
void mvxlib_mvxlibentry_free(MVXLibEntry* entry);
void mvxlib_mvxlibinfo_free(MVXLibInfo* info);
void mvxlib_mvxmessage_free(LDAPMessage* message);

// ---- configuration and connections -------------------------------------------------------

int is_server_supported(LDAP* ld);
LDAP* create_ssl_connection(const char* host, int port);
LDAP* create_ldap_connection(const char* host, int port, const char* dn, const char* password);
// Takes no arguments, so the server and the credentials have to come from the process-wide state,
// which must be filled before a reconnect can work. Go on with the returned handle.
LDAP* recreate_local_connection(void);
LDAP* reconnect_to_corporate_server(void);
int _setOperationModeFromServer(LDAP* ld);
int populate_partition_info(LDAP* ld);
int populate_radius_info(LDAP* ld);
int populate_libinfo(LDAP* ld, MVXLibInfo** info);
// Has no parameter and works on the process-wide description. Texts taken from PARTITION_INFO must
// be copied beforehand if they are needed later.
void free_partition_info(void);
void free_radius_config_info(void);
char* decrypt(const char* text);
int determine_control(LDAP* ld);

// ---- entries -------------------------------------------------------------------------------

uint32_t getMappedAttrId(const char* name);
// position is one entry within a search result, and the record is handed back through entry. LDAP
// entry positions point into their result, so it must not be released before this call.
void populate_mvxlibentry_entry(LDAP* ld, MVXLibEntry** entry, LDAPMessage* position);
int populate_local_attrs(LDAP* ld, MVXLibEntry** entry, const char* userId, const char* surname,
                         const char* productUserId);
int populate_group_attrs_local(LDAP* ld, MVXLibEntry** entry, const char* groupName,
                               const char* productGroupId);
int populate_libentry_extended_attributes(LDAP* ld, const char* corporateDN, MVXLibEntry** entry);
int group_dn_exists_in_tier2(LDAP* ld, const char* corporateDN, MVXLibEntry** entry);
int is_group_local_group(MVXLibEntry* entry);
char** getRolesOfUser(LDAP* ld, const char* dn);
char* get_standalone_dn_from_uid(const char* userId);
char* mvxlib_get_user_dn(const char* userId);
char* get_standalone_groupDN_from_cn(const char* groupName);
char* dn_contains_backslash(const char* dn);
int mvxlib_set_user_uuid_generation_flag(int flag);
int mvxlib_get_user_uuid_generation_flag(void);
int get_mapped_er_attribute_id(const char* name);
// The reverse of get_mapped_er_attribute_id. External relationships have this mapping of their own
// beside getMappedAttrId and getAttrNameFromID, so an id has to be turned back by the function of
// the same pair.
char* get_external_relationship_attribute_name_from_id(int id);

// ---- modification --------------------------------------------------------------------------

int mvxlib_modify_ext_s(LDAP* session, const char* target, int op, int attributeId, char** values);
int change_attribute_value_object(LDAP* ld, const char* dn, int attributeId, char** values,
                                  int modification);
int modify_appregistry_element(LDAP* ld, const char* dn, int attributeId, char** values, int op);
int modify_group_element(LDAP* ld, const char* dn, int attributeId, char** values, int op,
                         int kind);
int entry_dn_exists_in_mvx(LDAP* ld, const char* dn, char** localDN);
int does_user_exist_in_corporate(const char* corporateDN, char** userId, char** surname);
int create_standalone_user(LDAP* ld, const char* userId, const char* surname);

// ---- application registry --------------------------------------------------------------------

MVXLibEntry* mvxlib_register_application_server(LDAP* session, int toolId, const char* serverId,
                                                char** extraValues);
// statusId comes before typeId and both are int, so swapped arguments compile. An active web
// client is passed as 36, 34 (FACILITY_STATUS_ON, FACILITY_WEB_CLIENT). server is a record such as
// mvxlib_register_application_server returns, so the server has to exist first.
MVXLibEntry* mvxlib_add_application_facility(LDAP* session, MVXLibEntry* server,
                                             const char* baseURL, int statusId, int typeId);
// LDAP deletes leaf entries only, so whatever lies below the entry in the directory has to go
// first.
int mvxlib_remove_object_entry(LDAP* session, MVXLibEntry* entry);
char** mvxlib_generate_application_facility_urls(LDAP* session, MVXLibEntry* entry,
                                                 const char* query);
int mvxlib_create_korva_database(LDAP* session, const char* databaseId, const char* name,
                                 const char* host, int port);
MVXLibEntry* mvxlib_get_database_details(LDAP* session, const char* repositoryId);
// Looks up by database id, whereas mvxlib_get_database_details takes a repository id. Both are
// plain text, so the compiler can't tell them apart; get_database_id_from_repository_id leads from
// one to the other.
MVXLibEntry* mvxlib_get_database_details_internal(LDAP* ld, const char* databaseId);
int mvx_custom_application_server_srch(LDAP* ld, const char* base, int scope, const char* filter,
                                       char** attributes, LDAPMessage** result);
int mvx_custom_application_facility_srch(LDAP* ld, const char* base, int scope, const char* filter,
                                         char** attributes, LDAPMessage** result);
char* getToolOIDFromID(int toolId);
char* getFaciltiyTypeFromID(int typeId);
char* getFaciltiyStatusFromID(int statusId);
char* get_appserver_dn_from_uuid(const char* serverId);
// Needs both ids, the facility's first. Both are const char*, so a swap goes unnoticed by the
// compiler and yields a DN for another place.
char* get_appfacility_dn_from_uuid(const char* facilityId, const char* serverId);
char* get_korva_database_dn_from_id(const char* databaseId);
int get_database_id_from_repository_id(LDAP* ld, const char* repositoryId, char** databaseId);
char* get_updated_search_filter(const char* text, const char* classFilter);
int application_registry_filter_is_dn(const char* text);

// ---- search engine ------------------------------------------------------------------------------

int mvxlib_search_ext_s(LDAP* session, const char* filter, int type, LDAPMessage** result);
LDAPMessage* mvxlib_first_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* result);
// Pass the cursor returned by the previous step, starting with that of mvxlib_first_entry. Every
// record handed out through entry belongs to the caller, so release it with
// mvxlib_mvxlibentry_free before its pointer is overwritten by the next step.
LDAPMessage* mvxlib_next_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* cursor);
char** mvxlib_get_entry_vals(MVXLibEntry* entry, int attributeId);
char** getDatabaseAccessibleToUser(MVXLibEntry* entry, LDAP* ld);
int invoke_underlaying_search_mechanism(int type, LDAP* ld, const char* filter,
                                        LDAPMessage** result);
int is_tier2_filter(const char* filter);
int perform_standalone_corporate_search(int type, const char* filter, LDAPMessage** result);
int mvx_custom_people_search(LDAP* ld, const char* base, int scope, const char* text, char** attrs,
                             LDAPMessage** result);
int mvx_custom_group_search(LDAP* ld, const char* base, int scope, const char* text, char** attrs,
                            LDAPMessage** result);
int mvx_custom_user_groups_search(LDAP* ld, const char* text, LDAPMessage** result);
// There is no result parameter: what the search finds stays in process-wide state.
// custom_user_group_membership_first_entry picks it up from there, so no other membership search
// may run in between.
int mvx_custom_user_group_membership_srch(LDAP* ld, const char* text);
int mvx_custom_user_group_membership_standalone_grp_crp_usr_srch(LDAP* ld, const char* text);
int mvx_custom_group_members_search(LDAP* ld, const char* groupDN, LDAPMessage** result, int local);
// Takes no arguments because it clears the state that the membership searches leave behind. Fetch
// the entry first.
int free_custom_user_group_membership_res(void);
int is_standalone_group(LDAP* ld, const char* group, char** dn);
int searchForWindowsSystemUser(const char* text, LDAPMessage** result);
char** get_korva_dns(LDAP* ld, const char* dn, const char* objectClass, const char* attribute);
char** get_korva_dns_paging(LDAP* ld, const char* dn, const char* objectClass);
LDAPMessage* perform_standalone_group_search(const char* filter, MVXLibEntry** entry);
LDAPMessage* perform_standalone_user_groups_search(const char* filter, MVXLibEntry** entry);
LDAPMessage* get_first_entry_from_korva_dn_list(MVXLibEntry** entry, int type);
// Neither a result nor a cursor is passed, so the position in the list is kept by the library.
// Only one such walk can be under way at a time, and it has to begin with
// get_first_entry_from_korva_dn_list.
LDAPMessage* get_next_entry_from_korva_dn_list(MVXLibEntry** entry, int type);
// Serves both steps of a walk; first tells the start from a continuation.
LDAPMessage* mvxGetWinUserEntry(LDAP* session, MVXLibEntry** entry, LDAPMessage* position,
                                int first);
LDAPMessage* custom_group_members_get_first_entry(LDAP* ld, MVXLibEntry** entry);
// As with the DN list, the place in the member list is process-wide, so finish one group's members
// before starting on another's.
LDAPMessage* custom_group_members_get_next_entry(LDAP* ld, MVXLibEntry** entry);
LDAPMessage* custom_user_group_membership_first_entry(MVXLibEntry** entry);
LDAPMessage* custom_user_group_membership_standalone_grp_crp_usr_first_entry(MVXLibEntry** entry);
// The steps of the searches.  Those taking LDAP** may rebuild the
// connections; the handle is then replaced by the one to go on with.
int perform_korva_custom_user_search(LDAP** ld, const char* dn, LDAPMessage** result);
// Pass the address of the variable you go on using. Given the address of a temporary copy, a
// rebuilt connection would be lost and the caller would keep the old handle.
int perform_korva_custom_group_search(LDAP** ld, const char* dn, LDAPMessage** result);
void mvxGetPeopleSearchEntries(MVXLibEntry** entry);
MVXLibEntry* get_meta_data_information(const char* name);
int perform_custom_search(LDAP** ld, const char* userDN, MVXLibEntry* meta, const char* base,
                          LDAPMessage** result);
// The database a role grants (a counted copy), or NULL.
char* get_databaseId_from_role(LDAP* ld, const char* role);
extern char** NESTED_GROUP_LIST;
extern int TIER2_GROUP_SEARCH;
extern const char* MVX_WIN_USER_SYSTEM_INFO_BASE;

// Called by nothing: a local group search with the last search's filter, and
// a result's first entry, each as a record; a list of group DNs.
MVXLibEntry* get_first_entry_for_corporate_group_srch(LDAP* ld);
MVXLibEntry* get_first_entry_for_corporate_user_groups_srch(LDAP* ld, LDAPMessage* result);
// The list functions below take no list argument, so there is a single list for the whole process.
// The member uses the struct tag because the typedef name doesn't exist until the closing line.
typedef struct GROUP_DN_NODE {
    char* dn;
    struct GROUP_DN_NODE* next;
} GROUP_DN_NODE;
GROUP_DN_NODE* append_to_groupDN_list(const char* dn);
GROUP_DN_NODE* get_head_of_list(void);
// When deleting while walking the list, read next before the call, since the node may be gone
// afterwards.
int delete_from_linked_list(const char* dn);
void clear_group_dn_list(void);
int entry_dn_exists_in_tier2(LDAP* ld, const char* corporateDN, MVXLibEntry** entry);
void check_and_populate_extended_information(LDAP* ld, LDAPMessage* position, MVXLibEntry** entry,
                                             int type);
int create_extended_user_object(LDAP* ld, const char* userId, const char* surname,
                                const char* corporateDN, const char* uuid);
int create_standalone_group(LDAP* ld, const char* groupName, const char* corporateDN,
                            const char* uuid);
void get_user_attributes(LDAPMessage* position, char** userId, char** surname);
char* get_cn_from_group_in_corporate(LDAPMessage* position);

// ---- filters, names and strings ---------------------------------------------------------------

// RFC 4515 escaping of a filter assertion value; RFC 4514 escaping of a DN
// attribute value.  Both return new text.
char* qoj_escape_filter_value(const char* value);
// Every directory operation from now on ends within the given milliseconds
// in all (later ones fail at once with 85); 0 lifts the limit.
void qoj_limit_directory_calls(int milliseconds);
// The two escapings aren't interchangeable, and a DN placed in a filter needs both, this one
// first. The value a,b can become a\,b in the DN, and the filter escaping then turns the backslash
// into \5c, giving a\5c,b. In the reverse order the DN escaping would alter the filter's own
// backslashes.
char* qoj_escape_dn_value(const char* value);

int is_filter_ldap_complaint(const char* text, char** normalised);
int string_is_dn(const char* text);
int is_filter_tier2_group_dn(const char* text);
int systemLoginFilterCheck(const char* text);
void populate_search_base(void);
int _setFilter(const char* text, int type, char** filter);
int _setFilterPaging(const char* text, int type, char** filter);
int set_standalone_group_search_filter(const char* text, char** filter);
char* getDNFromUid(LDAP* ld, const char* userId, const char* base, const char* attribute);
char* getDNFromGroupCN(LDAP* ld, const char* group, const char* base);
// In the LDAP library an entry is a position inside its result and not a separate block, so
// release the result only, and only when the entry is no longer needed.
int isGroupDN(LDAP* ld, const char* dn, LDAPMessage** entry, LDAPMessage** result);
char* getUIDFromFilter(const char* text, char** attribute);
char* getGroupCN(const char* text);
int strcmp_case_insensitive(const char* a, const char* b);
char* string_to_lower(const char* text);
char* stringToLower(const char* text);
char* remove_spaces_from_string(const char* text);
char* remove_paranthesis_from_string(const char* text);
char* add_opening_paranthesis(const char* text);
char* add_closing_paranthesis(const char* text);
int contains_char(const char* text, char c);
// length goes in by address so that it can advance with the text. The buffer's capacity isn't
// passed, so the caller has to make sure there is room for the character and, later, the
// terminator.
void add_char_at(char* buffer, char c, int* length);
// Has no length to go by and depends on the NULL end mark: an array of "a", "b" and NULL has two
// elements.
int count_array_elements(char** array);
int contains_string(char** array, const char* text);
int mvxlib_utils_num_digits(int number);
// The longest text for a 32-bit int is -2147483648, 11 characters or 12 bytes with the terminator.
char* mvxlib_utils_itoa(int number);
// Leads from an id back to a name, opposite to getMappedAttrId, so a new attribute has to be known
// to both.
char* getAttrNameFromID(int attributeId);
char* get_unix_login_name(void);
char* get_posix_user_name_from_user(void);
int check_and_perform_system_login_2factor_auth_unix(LDAP* session, const char* user);
void _debug(const char* text);
void _debugInt(const char* text, int value);

// ---- authentication ------------------------------------------------------------------------------

extern char* _user_id;
extern char* _pwd;
extern MVXLibEntry* AUTH_USER_MVXLIBENTRY;
extern int password_expiry_time;

int mvxlib_authenticate_user(LDAP* session, const char* userId, const char* password);
int mvxlib_authenticate_database_user(LDAP* session, const char* userId, const char* password,
                                      const char* repositoryId);
// Two codes keep the cases apart: 3044 for RADIUS not being configured and 3042 for a failure,
// whose text is in radius_err_str. Read that text before the next attempt replaces it.
int mvxlib_authenticate_radius_user(LDAP* session, const char* radiusUser, const char* passcode);
// No user is named, so the answer can only concern the user known to the process-wide login state.
// Call it after authenticating that user and before another logs in.
int mvxlib_get_password_expiry_time(LDAP* session);
char* mvxlib_get_user_rdn(LDAP* session);
int mvxlib_is_trusted_os_auth_supported(LDAP* session);
int mvxlib_instance_is_migrated(LDAP* session);
MVXSSOToken* mvxlib_create_sso_token(const char* type, const char* value);
void mvxlib_mvxssotoken_free(MVXSSOToken* token);
MVXSSOToken* mvxlib_get_sso_navigation_token(LDAP* session, const char* user);
// The user's record comes back through user and is released separately from the token, with
// mvxlib_mvxlibentry_free and mvxlib_mvxssotoken_free.
int mvxlib_validate_sso_token(LDAP* session, MVXSSOToken* token, MVXLibEntry** user);
int isValidMetaGroupMember(const char* dn, int which);

// ---- password change and policy ---------------------------------------------------------------

extern char* MVXLIB_SARNOVAL_PASSWORD_POLICY_ATTR_LIST[];
extern char* MVXLIB_PASSWORD_POLICY_ATTR_LIST[];

int mvxlib_change_user_password(LDAP* session, const char* userId, const char* oldPassword,
                                const char* newPassword);
int mvxlib_can_user_change_password(LDAP* session, const char* userId);
MVXLibEntry* mvxlib_get_password_policy(LDAP* session);
int can_user_change_password(LDAP* ld, const char* dn);
int validate_password(LDAP* ld, const char* password);
// The four limits come back through the pointers, and the check functions below each take one
// limit and the password. maxRepeated is an upper bound and the other three are lower bounds, so
// they can't share one comparison.
int get_password_check_syntax_attr_value(LDAP* ld, int* maxRepeated, int* minDiff, int* minNumbers,
                                         int* minSymbols);
int check_numeric_characters(int limit, const char* password);
int check_symbol_characters(int limit, const char* password);
int check_non_alpha_characters(int limit, const char* password);
int check_max_repeated_characters(int limit, const char* password);
int check_min_diff_characters(int limit, const char* password);
// The password comes before the DN here, while change_reset_flag takes the DN first. All of them
// are const char*, so a swap compiles and would send the password as a name.
int change_password_at_server(LDAP* ld, const char* password, const char* dn);
int change_reset_flag(LDAP* ld, const char* dn, const char* value);
int add_server_password_attributes(LDAP* ld, MVXLibEntry** entry);

// ---- external relationships -----------------------------------------------------------------------

extern const char* QOJ_END_TYPE_BASE;
extern const char* QOJ_RELATIONSHIP_TYPE_BASE;
extern const char* QOJ_EXTERNAL_OBJECT_BASE;
extern const char* QOJ_RELATIONSHIP_BASE;
extern const char* QOJLIB_RULE_TYPE_ANY_VALUES;

// The first step in describing a relationship: the records of two end types go into
// mvxlib_create_relationship_type, whose record in turn goes into
// mvxlib_create_external_relationship. ruleValues carries no count and has to end in NULL.
MVXLibEntry* mvxlib_create_end_type_object(LDAP* session, const char* endId, const char* ruleType,
                                           char** ruleValues, const char* description);
int mvxlib_modify_end_rule(LDAP* session, const char* endId, int attributeId, char** values,
                           int op);
MVXLibEntry* mvxlib_create_relationship_type(LDAP* session, const char* typeId, const char* name,
                                             MVXLibEntry* endA, MVXLibEntry* endB);
int mvxlib_search_relationship_types(LDAP* session, const char* urnA, const char* urnB,
                                     LDAPMessage** result);
int mvxlib_remove_relationship_type(LDAP* session, const char* typeId);
// For each side the order is URN, description, context. The functions that create or update
// external objects take context before description instead, so don't copy an argument list from
// one to the other.
MVXLibEntry* mvxlib_create_external_relationship(LDAP* session, const char* urnA,
                                                 const char* descriptionA, const char* contextA,
                                                 const char* urnB, const char* descriptionB,
                                                 const char* contextB, MVXLibEntry* type,
                                                 const char* description);
int mvxlib_search_external_relationship(LDAP* session, char** texts, const char* context,
                                        LDAPMessage** result, int mode);
int mvxlib_remove_external_relationship(LDAP* session, const char* urn, int mark);
int mvxlib_notify_external_relationship_changes_on_repository_id(LDAP* session,
                                                                 const char* repositoryId,
                                                                 const char* context);
// The array is passed without a count and must end in NULL.
int mvxlib_notify_external_relationship_changes_on_external_objects(LDAP* session, char** urns);
char** mvxlib_search_external_relationship_on_repository_id(LDAP* session,
                                                            const char* repositoryId);
// Use this with mvxlib_next_er_entry and mvxlib_get_entry_er_vals for relationship results, and
// keep it apart from the mvxlib_first_entry family, since relationship attributes have their own
// id mapping.
LDAPMessage* mvxlib_first_er_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* result);
LDAPMessage* mvxlib_next_er_entry(LDAP* session, MVXLibEntry** entry, LDAPMessage* cursor);
char** mvxlib_get_entry_er_vals(MVXLibEntry* entry, int attributeId);
char* mvxlib_get_url(LDAP* session, int kind);
char* get_repository_id_from_urn(const char* urn);
char* get_relationshipId_from_URN(const char* urn);
MVXLibEntry* get_object(LDAP* ld, const char* filter, const char* base);
int search_for_external_relationship_object(LDAP* ld, const char* filter, const char* base,
                                            LDAPMessage** result);
char* create_ldap_filter(const char* filter, const char* objectClass);
int create_external_object(LDAP* ld, const char* urn, const char* context, const char* description,
                           char** objectId);

// The steps of the functions above.  Texts and arrays they return are
// counted copies (mvxlib_memfree, mvxlib_free_values); NULL when there is
// none.
typedef struct QOJ_RELATIONSHIP_END {
    // The texts of this record are const and borrowed, so they must stay valid until the call that
    // receives it returns, and are released by whoever made them.
    const char* uuid;
    const char* context;
    const char* urn;
    const char* repositoryId;
} QOJ_RELATIONSHIP_END;
char* get_obj_dn_from_uuid(const char* uuid, const char* parent, const char* base);
int is_valid_rule_type(const char* ruleType);
MVXLibEntry* get_end_type_object_from_end_id(const char* endId);
int create_end_type(const char* uuid, const char* endId, const char* ruleType, char** ruleValues,
                    const char* description);
int is_end_type_used_in_relationship_type(const char* endId);
int create_relationship_type(const char* uuid, const char* typeId, const char* name,
                             const char* endA, const char* endB);
int add_end_id_rule_vals(const char* uuid, char** ruleValuesA, char** ruleValuesB);
char* get_tool_oid_from_server_id(const char* repositoryId);
char* create_search_filter_for_relationship_type(const char* repositoryA, const char* toolA,
                                                 const char* repositoryB, const char* toolB);
int query_valid_relationship_types(const char* urnA, const char* urnB, LDAPMessage** result);
int query_all_relationship_types(LDAPMessage** result);
int create_application_repository(LDAP* ld, const char* repositoryId, char** uuid);
int update_external_object(LDAP* ld, MVXLibEntry* object, const char* context,
                           const char* description, char** objectId);
int create_ext_object(LDAP* ld, const char* repositoryUuid, const char* urn, const char* context,
                      const char* description, char** objectId);
// Taking each side as one record keeps eight texts of the same type from being mixed up. a and b
// still have an order, which has to match the ends of the type named by typeId.
int create_external_relationship(const char* uuid, const char* typeId,
                                 const QOJ_RELATIONSHIP_END* a, const QOJ_RELATIONSHIP_END* b,
                                 const char* description);
char* create_search_filter_from_repository_id(const char* repositoryId, const char* context);
char* create_filter_object_urns(char** urns);
int mark_relationship_object_for_delete(const char* dn);
char* get_repository_ou_dn(const char* repositoryId);
char** get_all_external_objects_in_repository(const char* dn);
char** get_external_object_description(const char* uuid);

// Called by nothing: external objects and their ids by the older attributes.
int search_on_relationshipId(LDAP* ld, const char* relationshipId, LDAPMessage** result);
int search_on_objectURN(LDAP* ld, const char* urn, LDAPMessage** result);
int search_external_objects_in_repository(LDAP* ld, const char* base, const char* context,
                                          LDAPMessage** result);
char** get_external_object_uuids(LDAP* ld, LDAPMessage* result);
char** getAttributeValue(LDAP* ld, LDAPMessage* entry, const char* name);

// ---- MD5 and UUID --------------------------------------------------------------------------------

void MD5Init(MD5_CTX* context);
// May be called repeatedly between MD5Init and MD5Final; "ab" followed by "c" gives the same
// digest as "abc". length counts bytes, so the input may contain zeros and needs no terminator.
void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int length);
// Writes 16 raw bytes, not text. The array bound in the parameter isn't enforced by C, so the
// caller must supply the room. The context is finished afterwards and needs MD5Init before another
// message.
void MD5Final(unsigned char digest[16], MD5_CTX* context);
int uuid_create(uuid_t* uuid);
char* convert_uuid_to_string(uuid_t* uuid);
char* mvxlib_create_guid(void);

#ifdef __cplusplus
}
#endif

#endif
