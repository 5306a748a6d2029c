/*
 * Turns the kit's list of certificate elements into a map from id to text and answers questions
 * about subject, issuer and printable name from it. An id that is absent reads as the placeholder
 * DEFAULT_NULL_VALUE, which the name methods test with isNonNullValue. The selection callback is
 * separate from the class: it gives the kit one certificate label per call and keeps its progress
 * in the shared SslConfiguration.
 */
#include "general/SslCertificate.h"

#include <cstring>

#include "general/KorvaException.h"
#include "general/SslConfiguration.h"
#include "general/SslEnvFactory.h"
#include "general/SslError.h"
#include "general/buffer.h"
#include "general/strings.h"

KORVA_CATALOGUE(String_Secure_Bad_Field_Length, 2445, "Invalid Certificate Field Length");

namespace SSL {

const char* const SslCertificate::DEFAULT_NULL_VALUE = "void";

SslCertificate::SslCertificate(const hcn_cert_data_elem_t* list, int count)
{
    if (!list || count < 1) return;
    // emplace keeps an entry that is already there, so walking backwards lets the last element of
    // a repeated id win: with 610 at positions 1 and 4, position 4 is kept.
    for (int i = count - 1; i >= 0; --i) {
        const hcn_cert_data_elem_t& e = list[i];
        if (e.id != 610 && e.id != 616 && e.id != 650 && e.id != 673) continue;
        if (e.length < 0) continue;
        const std::string text = e.data ? e.data : "";
        // The text stops at the first NUL, so a declared length of 12 with 9 characters before a
        // NUL throws instead of letting a shortened name be compared. The check covers the two ids
        // getSubjectName reads.
        if ((e.id == 610 || e.id == 673) && text.size() != static_cast<size_t>(e.length))
            throw SecureCommsException(
                __FILE__, __LINE__,
                KorvaException::ArgsDef(Error_HCNIT.name, Error_HCNIT.text, "ACTION", "HCN",
                                        "STRERROR", String_Secure_Bad_Field_Length.text,
                                        "KDBFILENAME", "0"));
        elements.emplace(e.id, text);
    }
}

std::string SslCertificate::value(int id) const
{
    auto it = elements.find(id);
    return it == elements.end() ? std::string(DEFAULT_NULL_VALUE) : it->second;
}

bool SslCertificate::isNonNullValue(std::string text)
{
    return !text.empty() && text != DEFAULT_NULL_VALUE;
}

std::string SslCertificate::getSubjectName() const
{
    const std::string preferred = value(673);
    // Falls back to 610 when 673 is absent or empty; with neither present the result is the
    // placeholder, not an empty string.
    return isNonNullValue(preferred) ? preferred : value(610);
}

bool SslCertificate::certSubjectValid(std::string expected, std::string& actual) const
{
    // Filled in whether or not the names match.
    actual = getSubjectName();
    return caseInsensitiveMatch(expected, actual);
}

bool SslCertificate::isSelfSigned() const
{
    const std::string issuer = value(650);
    // A certificate without an issuer value counts as self-signed.
    if (!isNonNullValue(issuer)) return true;
    return issuer == getSubjectName();
}

std::string SslCertificate::getTextualDescription(int descriptor) const
{
    std::string dn;
    try {
        dn = value(616);
    } catch (const KorvaException&) {
        dn = DEFAULT_NULL_VALUE;
    }
    StringStream s;
    s << "FD: " << descriptor << " [TLS: "
      << "CERT_DN_PRINTABLE: " << dn << "]";
    return s.str();
}

// For labels A, B and C the first call stores all three and sets A, the next two set B and C, and
// a fourth asks the kit for a fresh list. The order is that of the map, not of the kit's list.
int clientCertificateSelectionCallback(hcn_handle handshake)
{
    try {
        SslHcnWrapper* kit = SslHcnWrapper::getInstance();
        SslConfiguration* config = SslEnvFactory::getInstance()->getConfiguration();
        if (!config) return 12;
        const char* label = nullptr;
        if (config->certificateSelectionInProgress()) {
            label = config->getNextCertificateLabel();
        } else {
            hcn_label_node* list = nullptr;
            const int code = kit->hcn_attribute_get_data(handshake, 720, &list);
            if (code != 0) return code;
            if (!list) return 0;
            std::map<std::string, bool> candidates;
            int nodes = 0;
            for (hcn_label_node* n = list; n; n = n->next, ++nodes)
                if (n->label) candidates.emplace(n->label, false);
            // A single candidate needs no walk, so the stored selection stays untouched.
            if (nodes == 1) {
                label = list->label;
            } else {
                config->setCertificateSelection(candidates);
                label = config->getNextCertificateLabel();
            }
        }
        if (!label) return 0;
        return kit->hcn_attribute_set_buffer(handshake, 203, label,
                                             static_cast<int>(std::strlen(label)));
    } catch (...) {
        // Exceptions must not pass into the kit that makes this call, so they become a return
        // code.
        return 12;
    }
}

}  // namespace SSL
