#ifndef KORVA_GENERAL_SSLCERTIFICATE_H
#define KORVA_GENERAL_SSLCERTIFICATE_H
// One certificate as the security kit describes it: its subject, printable
// name and issuer, the check of the subject against a host name, and the
// description of a TLS connection.  Also the client certificate selection
// that walks through every candidate label, one per connection attempt.

#include <map>
#include <string>

#include "general/SslHcnWrapper.h"

namespace SSL {

class SslCertificate {
public:
    // Throws SecureCommsException when a subject element's declared length
    // differs from its text (an embedded NUL).
    SslCertificate(const hcn_cert_data_elem_t* elements, int count);
    ~SslCertificate() {}

    std::string value(int id) const;
    static bool isNonNullValue(std::string text);
    std::string getSubjectName() const;
    bool certSubjectValid(std::string expected, std::string& actual) const;
    bool isSelfSigned() const;
    std::string getTextualDescription(int descriptor) const;

    static const char* const DEFAULT_NULL_VALUE;

private:
    std::map<int, std::string> elements;
};

// Registered with a client environment that names no label.
int clientCertificateSelectionCallback(hcn_handle handshake);

}  // namespace SSL

#endif
