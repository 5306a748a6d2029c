#ifndef KORVA_DATABASE_TOKENS_H
#define KORVA_DATABASE_TOKENS_H
// The token stream: the tagged text format of the server's own files and of
// the texts exchanged with the relational store and the change notifications.
//
// A stream is an 8-byte signature ("TXTDATA " plain, "BINDATA " compressed:
// everything after it is one zlib stream), a header line
// "Version:%d, Build:%d <words> <ctime date>\n", then tokens:
//   record start   <Name
//   end token      >
//   field          <Name <value> >
//   text value     <length> \n followed by exactly length raw characters
// with '<', '>' and '\' inside string values escaped by a backslash.
//
// The procedural interface works on ONE current stream.  Opening a stream
// suspends the current one; closing resumes it, so streams must be closed in
// the reverse order of opening.  Single-threaded: the server's own thread.
//
// Unless said otherwise a function returning const char* returns null on
// success or a failure text (a catalogue text, never freed).

#include <string>

#include "general/catalogue.h"

class DBFILE;
struct StrCtx;
struct z_stream_s;
struct STK_;

KORVA_CATALOGUE(String_Token_Database_Error, 3400, "database error");
KORVA_CATALOGUE(String_Token_Read_Failed, 3401, "read failed");
KORVA_CATALOGUE(String_Token_Write_Failed, 3402, "write failed");
KORVA_CATALOGUE(String_Token_Close_File_Failed, 3403, "close file failed");
KORVA_CATALOGUE(String_Token_No_File_Open, 3404, "no file is currently open");
KORVA_CATALOGUE(String_Token_File_Open_For_Input, 3405, "file is open for input");
KORVA_CATALOGUE(String_Token_File_Open_For_Output, 3406, "file is open for output");
KORVA_CATALOGUE(String_Token_Unknown_IO_Failure, 3407, "Unknown I/O failure");
KORVA_CATALOGUE(String_Token_Unable_To_Read_Data, 3408, "Unable to read data from token stream");
KORVA_CATALOGUE(String_Token_Not_Convertible, 3409,
                "Data is not in a format that can be converted");
KORVA_CATALOGUE(String_Token_Memory_Buffer_Unreadable, 3410, "Unable to read from memory buffer");
KORVA_CATALOGUE(String_Token_Parse_Error__s_d_s, 3411,
                "Error while parsing file '%s' at line %d: expecting %s");
KORVA_CATALOGUE(String_Token_Too_Long, 3412, "token is too long");
KORVA_CATALOGUE(String_Token_Text_Too_Long, 3413, "text value is too long");
KORVA_CATALOGUE(String_Token_Expect_Integer, 3414, "Integer");
KORVA_CATALOGUE(String_Token_Expect_Real, 3415, "Real");
KORVA_CATALOGUE(String_Token_Expect_String, 3416, "String");
KORVA_CATALOGUE(String_Token_Expect_Text, 3417, "Text");
KORVA_CATALOGUE(String_Token_Closed_Out_Of_Order, 3418, "token stream closed out of order");

// One open stream.  The fields are the tokenizer's own; callers use the
// functions below.
struct token_data {
    static constexpr int currentTokenStreamFormatVersion = 8;
    static constexpr int buildNumber = 93685;
    static constexpr int bufferSize = 4096;
    // Longest token text and longest raw text value a reader accepts; longer
    // lengths in a stream are refused before anything is allocated.
    static constexpr int maximumTokenLength = 64 * 1024 * 1024;
    static constexpr int maximumTextLength = 256 * 1024 * 1024;

    z_stream_s* zs = nullptr;          // compressed streams only
    int zlevel = 0;                    // the compressor's level
    unsigned char* buffer = nullptr;   // plain buffer, or the decoded / input buffer
    unsigned char* zbuffer = nullptr;  // compressed: the encoded buffer
    int position = 0;                  // next byte of buffer
    int count = 0;                     // bytes held in buffer
    DBFILE* file = nullptr;            // none for memory streams
    std::string name;                  // third header word
    const char* failure = nullptr;     // none = no failure
    std::string savedToken;            // pending token text while suspended
    int savedPossibleEndTokens = 0;    // the text reader's counter while suspended
    bool fileEof = false;              // compressed input: the file has no more bytes
    unsigned lineno : 25;
    unsigned input : 1;
    unsigned compressed : 1;
    unsigned endOfInput : 1;
    unsigned textPending : 1;
    unsigned endPending : 1;
    unsigned nextOpenRead : 1;
    unsigned parseErrorReported : 1;
    unsigned zEnded : 1;  // inflate met the end of its stream
    int dataFormatVersion = 5;
    std::string* memoryText = nullptr;
    size_t memoryPosition = 0;
    bool memory = false;
    bool haveIdentity = false;  // device and inode of the file read
    unsigned long long device = 0, inode = 0;

    token_data()
        : lineno(1),
          input(0),
          compressed(0),
          endOfInput(0),
          textPending(0),
          endPending(0),
          nextOpenRead(0),
          parseErrorReported(0),
          zEnded(0)
    {}
};

// Compression applies to file streams opened for writing afterwards; memory
// streams are never written compressed, but a compressed memory text reads.
extern bool CompressData;  // default true
extern int CompressLevel;  // default 1

// Opening and closing.  db_ftoken_init opens a stream over the memory text
// (memory set) or over the data file, for reading or writing, and makes it
// current; the result is the new stream's failure text (it stays current
// even then, and must be closed).
const char* db_ftoken_init(const char* word1, const char* word2, const char* word3, DBFILE* file,
                           std::string& memoryText, unsigned forRead, unsigned memory);
const char* db_ftoken_init(const char* word1, const char* word2, const char* word3, DBFILE* file,
                           unsigned forRead);
const char* db_ftoken_init(const char* word1, const char* word2, const char* word3,
                           std::string& memoryText, DBFILE* file, unsigned forRead,
                           unsigned memory);
// Closes the current stream and returns its failure text; with closeFile its
// data file is closed too (db_fclose) and the close's result is returned when
// the stream had no failure.
const char* token_close_opt(unsigned closeFile);
const char* token_close();
// 0 switches compression off, -1 is zlib's default level, 1 to 9 a level;
// anything else is ignored.
void token_set_compression(int level);

// Writing: no-ops once the stream has failed; non-zero on success.
int token_putc(int c);
int token_puts(const char* text);
int end_line();
int output_indent(int n);
int put_token(int indent, const char* name);  // record start
int end_token(int indent);                    // end token and line feed
int put_integer(int value);
int put_long(long long value);
int put_real(double value);
int put_string(const char* text);            // null counts as empty
int put_string(const std::string& text);     // every byte, zero bytes too
int put_text(const char* text, int length);  // text value: length, line feed, raw text
int put_token_integer(int indent, const char* name, int value);
int put_token_long(int indent, const char* name, long long value);
int put_token_real(int indent, const char* name, double value);
int put_token_string(int indent, const char* name, const char* value);
// Writes out what is pending (zlib flush mode, expected zlib result).
int token_flush(int flushMode, int expected);

// The current stream (null when none).
const token_data* token_current();
// token_close() when `stream` is the current stream; otherwise logs the
// failed assertion "token stream closed out of order", closes nothing
// (that would close another reader's or writer's stream) and returns it.
const char* token_close_own(const token_data* stream);

// Reading.
// Whether the next token is that name (a token that starts with the name and
// continues with white space or nothing), or the end token for T_EndToken.
// Consumes nothing.
bool is_token(const char* name);
// is_token, and consumes it; when not matched reports a parse error and
// returns 0.
int get_token(const char* name);
void skip_token();
// The next value converted; null on success, else a failure text (nothing
// consumed).  A blank value is no number: it is a failure, never 0.
const char* getInteger(int& value);
const char* getReal(double& value);
// The value, or 12345678 (12345678.0) after any failure.  Never store a value
// from these without telling failure apart (use getInteger / getReal).
int get_integer();
double get_real();
// The next value as text, pooled or as a malloc copy; null when the stream
// has failed or the next token is not a value.
char* get_string_ctx(StrCtx* ctx, bool pooled);
char* get_string_no_string_table();
char* get_string(StrCtx* ctx);
// The next value as a std::string (zero bytes kept); false when none.
bool get_string_value(std::string& value);
// A raw text value of the given length (after its length was read); false
// when it cannot be read whole.
bool get_text(int length, std::string& text);
std::string read_line_no_string_table();
char* read_line();  // pooled, null when empty
bool got_eof();
const char* token_read_failed();
const char* token_write_failed();
int token_getDataFormatVersion();
int token_getCurrentTokenStreamFormatVersion();
DBFILE* get_token_dbfp();
std::string get_token_filepath();
bool token_stream_is_file();
void token_inc_lineno();
void skip_line();
void token_rewind();

// The token names.
extern const char* const T_AttrType;
extern const char* const T_BaseType;
extern const char* const T_TreeType;
extern const char* const T_SoftDeleted;
extern const char* const T_ReadOnly;
extern const char* const T_MinVal;
extern const char* const T_MaxVal;
extern const char* const T_NumOptions;
extern const char* const T_Options;
extern const char* const T_OptionName;
extern const char* const T_OptionVal;
extern const char* const T_Colour;
extern const char* const T_OptionDesc;
extern const char* const T_DefLinkMod;
extern const char* const T_AttrDef;
extern const char* const T_SpecialAttrDef;
extern const char* const T_PrRead;
extern const char* const T_PrFull;
extern const char* const T_PrAccept;
extern const char* const T_PrReturn;
extern const char* const T_PrRejFull;
extern const char* const T_PrRejRenamed;
extern const char* const T_PrFormal;
extern const char* const T_PrLink;
extern const char* const T_AlternateName;
extern const char* const T_NoDefault;
extern const char* const T_AttrDefLocale;
extern const char* const T_VQM;
extern const char* const T_IsLocal;
extern const char* const T_IsGlobal;
extern const char* const T_UserAccess;
extern const char* const T_Index;
extern const char* const T_IndirectIndex;
extern const char* const T_IndexIndirectionTable;
extern const char* const T_TableEntry;
extern const char* const T_Table;
extern const char* const T_Handle;
extern const char* const T_HomeIndex;
extern const char* const T_AwayIndex;
extern const char* const T_NextIndex;
extern const char* const T_Unclaimed;
extern const char* const T_NextIndexString;
extern const char* const T_UnclaimedIndex;
extern const char* const T_Inherit;
extern const char* const T_NoHistory;
extern const char* const T_NoChanges;
extern const char* const T_NoBars;
extern const char* const T_Hidden;
extern const char* const T_DefaultValue;
extern const char* const T_MajVer;
extern const char* const T_MinVer;
extern const char* const T_MinID;
extern const char* const T_MaxID;
extern const char* const T_TreeData;
extern const char* const T_Node;
extern const char* const T_External;
extern const char* const T_End;
extern const char* const T_Parent;
extern const char* const T_LastBrother;
extern const char* const T_Modified;
extern const char* const T_Attribute;
extern const char* const T_AttrNew;
extern const char* const T_Multi;
extern const char* const T_AttrRich;
extern const char* const T_SpecialAttribute;
extern const char* const T_DeferredDataIndex;
extern const char* const T_GVXAttrValUri;
extern const char* const T_Window;
extern const char* const T_Current;
extern const char* const T_SelStart;
extern const char* const T_SelEnd;
extern const char* const T_Column;
extern const char* const T_Outline;
extern const char* const T_Graphics;
extern const char* const T_GraphicsLinks;
extern const char* const T_GraphicsCol;
extern const char* const T_TTGraphicsCol;
extern const char* const T_Filtering;
extern const char* const T_FilterDisp;
extern const char* const T_FilterDesc;
extern const char* const T_Sorting;
extern const char* const T_Sort;
extern const char* const T_Level;
extern const char* const T_Compress;
extern const char* const T_Filter;
extern const char* const T_LinkIndicators;
extern const char* const T_ShowChangeBars;
extern const char* const T_FilterTables;
extern const char* const T_ShowExplorer;
extern const char* const T_ShowExplorerFiltered;
extern const char* const T_View;
extern const char* const T_DefaultView;
extern const char* const T_RegExpOn;
extern const char* const T_RegExpOff;
extern const char* const T_CaseSensitiveOn;
extern const char* const T_CaseSensitiveOff;
extern const char* const T_Suffix;
extern const char* const T_Author;
extern const char* const T_Date;
extern const char* const T_Info;
extern const char* const T_Deleted;
extern const char* const T_History;
extern const char* const T_HistType;
extern const char* const T_SessionNo;
extern const char* const T_Number;
extern const char* const T_Mode;
extern const char* const T_TimeStamp;
extern const char* const T_IntVal;
extern const char* const T_Name;
extern const char* const T_Description;
extern const char* const T_OldVal;
extern const char* const T_OldTextValue;
extern const char* const T_NewTextValue;
extern const char* const T_NewName;
extern const char* const T_OldTextOleCount;
extern const char* const T_NewTextOleCount;
extern const char* const T_Session;
extern const char* const T_Sessions;
extern const char* const T_BaseLine;
extern const char* const T_TargetAbsNo;
extern const char* const T_SourceAbsNo;
extern const char* const T_TargetInitialName;
extern const char* const T_LinkInitialName;
extern const char* const T_TargetVersion;
extern const char* const T_LinkVersion;
extern const char* const T_LinkHistoryRecord;
extern const char* const T_AdmPass;
extern const char* const T_AdmPassNewCrypt;
extern const char* const T_AdmPassHash;
extern const char* const T_AdmPassSeed;
extern const char* const T_Directory;
extern const char* const T_Uri;
extern const char* const T_Password;
extern const char* const T_Read;
extern const char* const T_Write;
extern const char* const T_ACL;
extern const char* const T_OutCount;
extern const char* const T_Username;
extern const char* const T_Change;
extern const char* const T_DefaultAccess;
extern const char* const T_PartitionIn;
extern const char* const T_PartitionOut;
extern const char* const T_Access;
extern const char* const T_Link;
extern const char* const T_Link2;
extern const char* const T_InLink;
extern const char* const T_Other;
extern const char* const T_Echo;
extern const char* const T_ExternalLinks;
extern const char* const T_ExternalLink;
extern const char* const T_Behaviour;
extern const char* const T_PaperSize;
extern const char* const T_PaperWidth;
extern const char* const T_PaperHeight;
extern const char* const T_Orientation;
extern const char* const T_Format;
extern const char* const T_ColumnFill;
extern const char* const T_LeftMargin;
extern const char* const T_RightMargin;
extern const char* const T_TopMargin;
extern const char* const T_BottomMargin;
extern const char* const T_TOCLevel;
extern const char* const T_TitlePage;
extern const char* const T_ChangeBars;
extern const char* const T_ColourPrefs;
extern const char* const T_LocaleInfo;
extern const char* const T_LineSpacing;
extern const char* const T_TableFont;
extern const char* const T_HeadingFont;
extern const char* const T_GraphicsFont;
extern const char* const T_Type;
extern const char* const T_Base;
extern const char* const T_Join;
extern const char* const T_Leaves;
extern const char* const T_Contents;
extern const char* const T_Object;
extern const char* const T_ObjectNumber;
extern const char* const T_ColumnContents;
extern const char* const T_And;
extern const char* const T_Or;
extern const char* const T_Not;
extern const char* const T_Wildcard;
extern const char* const T_Ascending;
extern const char* const T_Descending;
extern const char* const T_Lock;
extern const char* const T_Hostname;
extern const char* const T_Shared;
extern const char* const T_Identifier;
extern const char* const T_ConnId;
extern const char* const T_Picture;
extern const char* const T_Filename;
extern const char* const T_VQMFilename;
extern const char* const T_ImportBy;
extern const char* const T_Copy;
extern const char* const T_Reference;
extern const char* const T_EPSF;
extern const char* const T_WinBMP;
extern const char* const T_OLEBMP;
extern const char* const T_WinWMF;
extern const char* const T_PICT;
extern const char* const T_IsCompressed;
extern const char* const T_Create;
extern const char* const T_Delete;
extern const char* const T_Final;
extern const char* const T_Initial;
extern const char* const T_Intermediate;
extern const char* const T_LinkModule;
extern const char* const T_Modify;
extern const char* const T_Module;
extern const char* const T_OutLink;
extern const char* const T_OleObj;
extern const char* const T_PartDepend;
extern const char* const T_Partition;
extern const char* const T_PartType;
extern const char* const T_Path;
extern const char* const T_Tree;
extern const char* const T_TreeExclude;
extern const char* const T_TreeInclude;
extern const char* const T_Version;
extern const char* const T_Return;
extern const char* const T_Writable;
extern const char* const T_FolderName;
extern const char* const T_ReturnDate;
extern const char* const T_ReturnBy;
extern const char* const T_RejoinDate;
extern const char* const T_RejoinBy;
extern const char* const T_ApplyDate;
extern const char* const T_AcceptDate;
extern const char* const T_Folder;
extern const char* const T_Linkset;
extern const char* const T_FontTableEntry;
extern const char* const T_FontNum;
extern const char* const T_FontFamily;
extern const char* const T_FontCharset;
extern const char* const T_FontFprq;
extern const char* const T_FontCpg;
extern const char* const T_FontName;
extern const char* const T_FontDefault;
extern const char* const T_Agent;
extern const char* const T_Users;
extern const char* const T_Groups;
extern const char* const T_GroupsAccessControls;
extern const char* const T_AgentList;
extern const char* const T_EmailList;
extern const char* const T_FullName;
extern const char* const T_Email;
extern const char* const T_Address;
extern const char* const T_Telephone;
extern const char* const T_SystemLogin;
extern const char* const T_Sequence;
extern const char* const T_pwRequired;
extern const char* const T_pwLifetime;
extern const char* const T_pwMinLength;
extern const char* const T_pwMayChange;
extern const char* const T_EmailUpdates;
extern const char* const T_LoginPolicy;
extern const char* const T_AccountsDisabled;
extern const char* const T_Disabled;
extern const char* const T_DisableThreshold;
extern const char* const T_LoggingSuccess;
extern const char* const T_LoggingFailure;
extern const char* const T_DirectoryHeader;
extern const char* const T_AgentDirectory;
extern const char* const T_UserClass;
extern const char* const T_MayEditVQM;
extern const char* const T_DateFormat;
extern const char* const T_MailServer;
extern const char* const T_MailServerAccount;
extern const char* const T_MinimumPasswordLength;
extern const char* const T_SaveOLEPicturesForUNIX;
extern const char* const T_SaveOLEInHistory;
extern const char* const T_OpenOLEInPlace;
extern const char* const T_BaselineDeletionEnabled;
extern const char* const T_DefaultColourScheme;
extern const char* const T_BackdoorCount;
extern const char* const T_DatabaseName;
extern const char* const T_ReconfirmPasswordRequired;
extern const char* const T_ReconfirmPasswordTimeout;
extern const char* const T_RequireAlphaInPassword;
extern const char* const T_RequireNumberInPassword;
extern const char* const T_RequireSymbolInPassword;
extern const char* const T_MinPasswordGeneration;
extern const char* const T_MinPasswordAgeInDays;
extern const char* const T_DefaultPasswordExpiry;
extern const char* const T_DefaultCommandLinePasswordDisabled;
extern const char* const T_UserMayUseCommandLinePassword;
extern const char* const T_DefaultMayChangePassword;
extern const char* const T_ControlVQMAccess;
extern const char* const T_Value;
extern const char* const T_ApplyModuleDiscussionControl;
extern const char* const T_FullDiscussionAccessByDefault;
extern const char* const T_AccessControl;
extern const char* const T_AccessRecord;
extern const char* const T_ImpliedAccess;
extern const char* const T_PartitionMask;
extern const char* const T_PartitionLocks;
extern const char* const T_PartitionLock;
extern const char* const T_LinkModuleDescriptor;
extern const char* const T_SourceName;
extern const char* const T_SourceIndex;
extern const char* const T_TargetName;
extern const char* const T_TargetIndex;
extern const char* const T_Overridable;
extern const char* const T_Mandatory;
extern const char* const T_Disallowed;
extern const char* const T_Entries;
extern const char* const T_IndexEntry;
extern const char* const T_InProgress;
extern const char* const T_TrigKind;
extern const char* const T_TrigName;
extern const char* const T_TrigPriority;
extern const char* const T_TrigGenericMod;
extern const char* const T_TrigTLC;
extern const char* const T_TrigMod;
extern const char* const T_TrigLevelMod;
extern const char* const T_TrigObj;
extern const char* const T_TrigAttr;
extern const char* const T_TrigType;
extern const char* const T_TrigEvent;
extern const char* const T_TrigTreeIndex;
extern const char* const T_TrigNodeAbsno;
extern const char* const T_TrigAttrName;
extern const char* const T_TrigStoreMod;
extern const char* const T_SigInfo;
extern const char* const T_SigLabelSpecifier;
extern const char* const T_SignatoryACL;
extern const char* const T_LabelSpecifierACL;
extern const char* const T_SigEntry;
extern const char* const T_SigLabel;
extern const char* const T_SigLabelOptions;
extern const char* const T_SigComment;
extern const char* const T_SigUnreadableAttr;
extern const char* const T_SigHash;
extern const char* const T_DocumentVersion;
extern const char* const T_LdapAgentRDN;
extern const char* const T_Word;
extern const char* const T_AltWord;
extern const char* const T_DictionaryACL;
extern const char* const T_AssociationList;
extern const char* const T_Item;
extern const char* const T_RemoteDatabaseHost;
extern const char* const T_RemoteDatabaseWebservicePath;
extern const char* const T_RemoteDatabasePort;
extern const char* const T_InteropPropertiesPath;
extern const char* const T_InteropLocalDatabaseID;
extern const char* const T_InteropUserID;
extern const char* const T_TomcatDatabaseHost;
extern const char* const T_V6Encoding;
extern const char* const T_BaselineSet;
extern const char* const T_ModuleReference;
extern const char* const T_Status;
extern const char* const T_Major;
extern const char* const T_Minor;
extern const char* const T_Floating;
extern const char* const T_Project;
extern const char* const T_IsPublished;
extern const char* const T_EndProject;
extern const char* const T_Views;
extern const char* const T_EndViews;
extern const char* const T_EndModule;
extern const char* const T_LastModified;
extern const char* const T_Registry;
extern const char* const T_RegistryEntry;
extern const char* const T_WindowStation;
extern const char* const T_ModuleForms;
extern const char* const T_ModuleForm;
extern const char* const T_AttrList;
extern const char* const T_Properties;
extern const char* const T_Left;
extern const char* const T_Right;
extern const char* const T_Like;
extern const char* const T_Equal;
extern const char* const T_Data;
extern const char* const T_SystemLocale;
extern const char* const T_Expression;
extern const char* const T_Field;
extern const char* const T_Error;
extern const char* const T_ErrorString;
extern const char* const T_ErrorCode;
extern const char* const T_DataVersion;
extern const char* const T_VerifyOnly;
extern const char* const T_DcnMessages;
extern const char* const T_DcnContainer;
extern const char* const T_DcnModuleSave;
extern const char* const T_DcnAbsnos;
extern const char* const T_Discussion;
extern const char* const T_Comment;
extern const char* const T_CreateDiscussion;
extern const char* const T_AddComment;
extern const char* const T_ModuleIndex;
extern const char* const T_AbsNo;
extern const char* const T_ModificationTimestamp;
extern const char* const T_ObjectTimestamp;
extern const char* const T_Summary;
extern const char* const T_UserId;
extern const char* const T_UserName;
extern const char* const T_Text;
extern const char* const T_BaselineIndex;
extern const char* const T_WasCurrent;
extern const char* const T_DiscussionId;
extern const char* const T_SequenceNumber;
extern const char* const T_LeaveDiscussionOpen;
extern const char* const T_ToOpenDiscussion;
extern const char* const T_RelationalId;
extern const char* const T_CreateUserName;
extern const char* const T_CreateFullName;
extern const char* const T_CreateUserId;
extern const char* const T_CreateModificationTimestamp;
extern const char* const T_CreateObjectTimestamp;
extern const char* const T_LastUserName;
extern const char* const T_LastFullName;
extern const char* const T_LastUserId;
extern const char* const T_LastModificationTimestamp;
extern const char* const T_LastObjectTimestamp;
extern const char* const T_VersionIndex;
extern const char* const T_FirstVersion;
extern const char* const T_LastVersion;
extern const char* const T_NextSequenceNumber;
extern const char* const T_ParentRelationalId;
extern const char* const T_ParentSequenceNumber;
extern const char* const T_ExternalId;
extern const char* const T_DiscussionExternalId;
extern const char* const T_CommentExternalId;
extern const char* const T_DiscussionFilter;
extern const char* const T_FilteredDiscussion;
extern const char* const T_DeleteDiscussion;
extern const char* const T_RIF_Data_Def;
extern const char* const T_RIF_Document;
extern const char* const T_RIF_Folder;
extern const char* const T_RIFDatabaseSignature;
extern const char* const T_RIFRepositorySignature;
extern const char* const T_RIFItemSignature;
extern const char* const T_RIFDefinitionIdentifier;
extern const char* const T_RIFExportedPackageIdentifier;
extern const char* const T_RIFPackageIdentifier;
extern const char* const T_RIFSequenceNumber;
extern const char* const T_RIFTimestamp;
extern const char* const T_RIFMergeRequired;
extern const char* const T_RIFMergeStarted;
extern const char* const T_RIFCreationTime;
extern const char* const T_RIFImportTime;
extern const char* const T_RIFMergeTime;
extern const char* const T_RIFImportUser;
extern const char* const T_RIFMergeUser;
extern const char* const T_RIFExportUser;
extern const char* const T_RIFLockState;
extern const char* const T_RIFModuleRifId;
extern const char* const T_RIFExportRecord;
extern const char* const T_RIFExportRecoveryUser;
extern const char* const T_RIFExportRecoveryTimestamp;
extern const char* const T_NonEditableInKFP;
extern const char* const Tag_ExternalLinks;
extern const char* const Tag_MailPrefixText;
extern const char* const Tag_LoginFailureText;
extern const char* const Tag_EditVQMControlled;
extern const char* const Tag_SecureVQMEnabled;
extern const char* const Tag_DisableBatchMode;
extern const char* const Tag_RemoteChangeAppliedOn;
extern const char* const Tag_RemoteChangeOccurredOn;
extern const char* const Tag_RemoteUser;
extern const char* const Tag_QZGUID;
extern const char* const Tag_UWQGUID;
extern const char* const Tag_QzVersionOffset;
extern const char* const Tag_LegacyCodepage;
extern const char* const Tag_LegacyUserlistCodepage;
extern const char* const Tag_PreloadView;
extern const char* const Tag_PreloadName;
extern const char* const Tag_Maximized;
extern const char* const Tag_UseDefaultTableAttribute;
extern const char* const Tag_EnableDefaultTableAttribute;
extern const char* const Tag_OverrideTableAttribute;
extern const char* const Tag_DefaultTableAttribute;
extern const char* const Tag_MainColumnAutoindentation;
extern const char* const Tag_DiscussionBaseline;
extern const char* const Tag_DiscussionMaxComment;
extern const char* const Tag_DiscussionUserReply;
extern const char* const Tag_DiscussionCurrentVersion;
extern const char* const Tag_discussLayoutOption;
extern const char* const Tag_commentLayoutOption;
extern const char* const Tag_Welcome;
extern const char* const Tag_OSLCRootServices;
extern const char* const Tag_OSLCServiceProviders;
extern const char* const Tag_OSLCLinkTypes;
extern const char* const Tag_OAuthConsumers;
extern const char* const Tag_discussionAccessList;
extern const char* const Tag_ContainingView;
extern const char* const Tag_LinkRelationship;
extern const char* const T_URI;
extern const char* const T_TextVersion5;
extern const char* const T_StringValue;
extern const char* const T_PlainTextChars;
extern const char* const T_PlainTextSymbols;
extern const char* const T_PlainTextUnicode;
extern const char* const T_EndToken;
extern const char* const T_ShowDeleted;
extern const char* const T_ToolTipsDisp;
extern const char* const T_ShowTables;
extern const char* const T_ShowPictures;
extern const char* const T_DiscussionLayoutVQM;
extern const char* const T_DiscussionIndicatorVQM;
extern const char* const T_Info_Text;
extern const char* const T_DeletedBy;
extern const char* const T_DeletedOn;
extern const char* const T_Absno;
extern const char* const T_PasswdProt;
extern const char* const T_Access_Def;
extern const char* const T_Access_Val;
extern const char* const T_HF;
extern const char* const T_TitleEvery;
extern const char* const T_BreakAt;
extern const char* const T_ServPort;
extern const char* const T_ServHost;
extern const char* const T_PartDef;
extern const char* const T_ARType;
extern const char* const T_ARIndex;
extern const char* const T_AROriginalIndex;
extern const char* const T_ARComponent;
extern const char* const T_ARComment;
extern const char* const T_ARNumberOfFiles;
extern const char* const T_MaxFailedLogins;
extern const char* const T_numFailedLogins;
extern const char* const T_mayPartition;
extern const char* const T_mayCreateTopLevelFolders;
extern const char* const T_mayArchive;
extern const char* const T_mayOverrideAccessControls;
extern const char* const T_mayEditUserList;
extern const char* const T_mayEditGroupList;
extern const char* const T_mayManageDatabase;
extern const char* const T_True;
extern const char* const T_False;
extern const char* const Tag_MessageOfTheDayOptionEnabled;
extern const char* const Tag_ModuleForms;
extern const char* const T_NotEqual;
extern const char* const T_GreaterThanEqual;
extern const char* const T_LessThanEqual;
extern const char* const T_GreaterThan;
extern const char* const T_LessThan;
extern const char* const Tag_Show;
extern const char* const Tag_Image;
extern const char* const Tag_Title;
extern const char* const Tag_BodyText;
extern const char* const Tag_Label;
extern const char* const Tag_URL;
extern const char* const Tag_LinkLabel;
extern const char* const Tag_LinkImage;
extern const char* const Tag_LinkURL;
extern const char* const Tag_Name;
extern const char* const Tag_RootServicesUri;
extern const char* const Tag_ConsumerKey;
extern const char* const Tag_SharedSecret;
extern const char* const Tag_OAuthDomain;
extern const char* const Tag_Trusted;
extern const char* const Tag_Size;
extern const char* const Tag_ServerRootServicesUri;
extern const char* const Tag_Uri;
extern const char* const Tag_ServiceTypeUri;
extern const char* const Tag_XmlNamespaceUri;
extern const char* const Tag_MediaType;
extern const char* const Tag_CatalogElementName;
extern const char* const Tag_ReferenceContainerElementName;
extern const char* const Tag_NameGlobalizedKey;
extern const char* const Tag_NameGlobalizedBundleName;
extern const char* const Tag_CreationSupported;
extern const char* const T_InitialiseRelationalStore;
extern const char* const T_DiscussionDeleted;
extern const char* const T_RIF_DataView;
extern const char* const T_RIF_WQFView;
extern const char* const T_RIF_WQFScope;
extern const char* const T_RIF_DataDef;
extern const char* const T_RIF_DataVer;
extern const char* const T_RIFID;
extern const char* const T_RIF_ProjDef;
extern const char* const T_RIF_WQFVersion;
extern const char* const T_RIF_WQFDescription;
extern const char* const T_RIF_CreatedLocally;
extern const char* const T_RIFMergeCompleted;
extern const char* const T_RIFMergeDisabled;

#endif
