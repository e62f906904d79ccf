// Discovery datagrams from anyone on the network: the client's answer
// reader and the service's scan reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "recorder/recorder_server.h"
#include "transport/frame_io.h"
#include "transport/kdmii_buf.h"
#include "transport/server_discovery.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > kdm::kUdpDatagramMax)
        return 0; // the receivers never take more
    std::string text;
    kdm::recorder::ScanAnswerPort(data, size, &text);
    // The client's collector catches what a frame raises, as here.
    try {
        kdm::CKDMIIBuf buffer;
        if (kdm::AcceptFrameBytes(buffer, data, size) == 0)
            kdm::ReadServerAnswer(buffer, &text);
    } catch (...) {
    }
    return 0;
}
