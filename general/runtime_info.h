#ifndef KORVA_GENERAL_RUNTIME_INFO_H
#define KORVA_GENERAL_RUNTIME_INFO_H
// Facts about the running program, held by one lazily made object.

#include <string>

// One instance of T, made on first use and deleted at process exit.
template <class T>
class Singleton {
public:
    static T* Instance()
    {
        (void)&destroyer;  // make sure the destroyer exists
        if (!instance) instance = new T;
        return instance;
    }

private:
    struct Destroyer {
        ~Destroyer()
        {
            delete instance;
            instance = nullptr;
        }
    };
    static inline T* instance = nullptr;
    static inline Destroyer destroyer;
};

class runtime_info {
public:
    runtime_info();

    // Text of the product version (korvaVersionID); set to 9.3.0.12 first
    // when it is not valid.
    std::string getKorvaVersion() const;
    std::string getKorvaExeVersion() const;
    std::string getMinLibVersion() const;
    std::string getServerVersion() const;
    std::string getKorvaMajorVersion() const;
    std::string getKorvaMinorVersion() const;
    std::string getKorvaBuildNumber() const;
    std::string getKorvaBuildDate() const;
    std::string getProgramName() const;  // pname, or "KORVA" when unset
    std::string getKorvadInstanceID() const;
    void setKorvadInstanceID(const std::string& id);

private:
    std::string instanceID;
};

// HOME/Sarnoval/KORVA/<sub>, made one level at a time as needed; the empty
// text when HOME is unset or empty or a level cannot be made.
std::string createLocalDirectory(const std::string& sub);
// 2 when path exists; else makes one level with mode 0700: 0 made, 3 failed.
int createDir(const std::string& path);

#endif
