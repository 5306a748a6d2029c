#include "general/getopt.h"

#include <cstdlib>

int getOpt(int, char**, const char*, const getOptTable*, char** value, unsigned)
{
    if (value)
        *value = nullptr;
    return -1;
}

void usageOpts(const char*, const getOptTable*)
{
    std::exit(0);
}

char* getEnvLiteral(const char*, unsigned)
{
    return nullptr;
}

char* getCertDBEnvLiteral()
{
    return nullptr;
}

void endOpts() {}
void printEnv() {}
void getOptRestart() {}
