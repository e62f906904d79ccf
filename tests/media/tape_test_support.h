// Shared helpers of the tape suites: a configuration store of the test's
// own and virtual tapes made from a list of items.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "frame/registry.h"
#include "media/media_test_support.h"
#include "platform/config_store.h"
#include "platform/vtape.h"

namespace kdm::test {

inline std::string TapeKey(int drive) {
    return "SOFTWARE\\Halvorsken\\KDMII\\KdmDBI\\TapeDevices\\TAPE" + std::to_string(drive);
}

// A scratch directory with a configuration store behind the default one.
class TapeFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("KDM_REGISTRY_FILE", scratch.File("registry.reg").c_str(), 1);
        platform::ConfigStore::ResetDefaultForTesting();
    }
    void TearDown() override {
        platform::ConfigStore::ResetDefaultForTesting();
        ::unsetenv("KDM_REGISTRY_FILE");
    }
    static void SetDword(int drive, const char* name, int32_t value) {
        ASSERT_TRUE(RegWriteDWord(TapeKey(drive).c_str(), name, uint32_t(value)));
    }
    static void SetDevice(int drive, const std::string& device) {
        ASSERT_TRUE(RegRawWrite(TapeKey(drive).c_str(), "Device", device.c_str(),
                                uint32_t(device.size() + 1), platform::kRegSz));
    }

    // A virtual tape whose layout lists `items`: "filemark", "setmark" or
    // "data:<bytes>" (a data file of that many bytes, byte k = k * 7 + file).
    std::string MakeTape(const std::string& name, const std::vector<std::string>& items,
                         const platform::VirtualTapeConfig& config = {}) {
        const std::string dir = scratch.File(name);
        EXPECT_TRUE(platform::CreateVirtualTape(dir, config));
        std::ofstream layout(dir + "/layout");
        int file = 0;
        for (const std::string& item : items) {
            if (item.rfind("data:", 0) != 0) {
                layout << item << "\n";
                continue;
            }
            const size_t size = std::stoul(item.substr(5));
            const std::string data = "f" + std::to_string(file) + ".dat";
            std::ofstream out(dir + "/" + data, std::ios::binary);
            for (size_t k = 0; k < size; ++k)
                out.put(char(k * 7 + file));
            layout << "data " << data << "\n";
            ++file;
        }
        return dir;
    }

    ScratchDir scratch;
};

} // namespace kdm::test
