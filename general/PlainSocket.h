#ifndef KORVA_GENERAL_PLAINSOCKET_H
#define KORVA_GENERAL_PLAINSOCKET_H
// A socket descriptor (TCP or local) used directly.  The object owns the
// descriptor and closes it when destroyed.

#include "general/ISocket.h"

class PlainSocket : public ISocket {
public:
    explicit PlainSocket(int descriptor);
    ~PlainSocket() override;

    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    void initialize() override;
    int send(const unsigned char* data, int length, int& error) override;
    int sendNow(const unsigned char* data, int length, int& error) override;
    int sendNowGathered(const struct iovec* pieces, int count, int& error) override;
    int recv(unsigned char* buffer, int length, int& error, int timeoutMs) override;
    int getRawSocket() override;
    void close() override;
    bool isDataAvailable(int timeoutMs) override;
    std::string getTextualDescription() override;

private:
    int descriptor;  // -1 once closed
};

#endif
