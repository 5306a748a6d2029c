/*
 * Fills the table of kit entry points once, in the constructor, and hands out its single instance.
 * Callers such as SslEnvironment keep the pointer, which stays valid because the instance is a
 * function-local static.
 */
#include "general/SslHcnWrapper.h"

namespace SSL {

// A new pointer member needs its entry here too, since without one it would hold an indeterminate
// value. The entries follow the order of declaration in the class.
SslHcnWrapper::SslHcnWrapper()
    : hcn_strerror(HcnKit::hcn_strerror),
      hcn_get_cert_by_label(HcnKit::hcn_get_cert_by_label),
      hcn_environment_open(HcnKit::hcn_environment_open),
      hcn_environment_close(HcnKit::hcn_environment_close),
      hcn_environment_init(HcnKit::hcn_environment_init),
      hcn_attribute_set_buffer(HcnKit::hcn_attribute_set_buffer),
      hcn_attribute_get_buffer(HcnKit::hcn_attribute_get_buffer),
      hcn_attribute_set_enum(HcnKit::hcn_attribute_set_enum),
      hcn_attribute_get_cert_info(HcnKit::hcn_attribute_get_cert_info),
      hcn_attribute_set_callback(HcnKit::hcn_attribute_set_callback),
      hcn_attribute_set_numeric_value(HcnKit::hcn_attribute_set_numeric_value),
      hcn_attribute_get_data(HcnKit::hcn_attribute_get_data),
      hcn_secure_soc_open(HcnKit::hcn_secure_soc_open),
      hcn_secure_soc_close(HcnKit::hcn_secure_soc_close),
      hcn_secure_soc_init(HcnKit::hcn_secure_soc_init),
      hcn_secure_soc_read(HcnKit::hcn_secure_soc_read),
      hcn_secure_soc_write(HcnKit::hcn_secure_soc_write)
{}

SslHcnWrapper* SslHcnWrapper::getInstance()
{
    static SslHcnWrapper instance;
    return &instance;
}

}  // namespace SSL
