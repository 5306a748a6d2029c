/*
 * Declares one function pointer per kit function, so that a call such as
 * hcn->hcn_environment_open(&handle) reads like a method call but goes through the table.
 * SslEnvironment treats a result of 0 as success and hands other codes to hcn_strerror.
 */
#ifndef KORVA_GENERAL_SSLHCNWRAPPER_H
#define KORVA_GENERAL_SSLHCNWRAPPER_H
// The one table through which the TLS code reaches the security kit
// (general/hcnkit.h).  Built on first use, read only afterwards.

#include "general/hcnkit.h"

namespace SSL {

using HcnKit::hcn_cert_data_elem_t;
using HcnKit::hcn_handle;
using HcnKit::hcn_label_node;

class SslHcnWrapper {
public:
    static SslHcnWrapper* getInstance();

    const char* (*hcn_strerror)(int);
    int (*hcn_get_cert_by_label)(hcn_handle, const char*, hcn_cert_data_elem_t**, int*);
    // The open and close functions take the address of a handle, whereas the init, attribute and
    // transfer functions take the handle itself.
    int (*hcn_environment_open)(hcn_handle*);
    int (*hcn_environment_close)(hcn_handle*);
    int (*hcn_environment_init)(hcn_handle);
    int (*hcn_attribute_set_buffer)(hcn_handle, int, const void*, int);
    int (*hcn_attribute_get_buffer)(hcn_handle, int, const void**, int*);
    int (*hcn_attribute_set_enum)(hcn_handle, int, int);
    int (*hcn_attribute_get_cert_info)(hcn_handle, int, hcn_cert_data_elem_t**, int*);
    int (*hcn_attribute_set_callback)(hcn_handle, int, const void*);
    int (*hcn_attribute_set_numeric_value)(hcn_handle, int, int);
    int (*hcn_attribute_get_data)(hcn_handle, int, void*);
    int (*hcn_secure_soc_open)(hcn_handle, hcn_handle*);
    int (*hcn_secure_soc_close)(hcn_handle*);
    int (*hcn_secure_soc_init)(hcn_handle);
    int (*hcn_secure_soc_read)(hcn_handle, void*, int, int*);
    int (*hcn_secure_soc_write)(hcn_handle, const void*, int, int*);

private:
    // Private, so that getInstance() is the place where the table is built.
    SslHcnWrapper();
};

}  // namespace SSL

#endif
