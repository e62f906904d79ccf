// A session's worker behind a command that waits: the queue behind it is
// bounded in commands and bytes, and the end of the connection ends the
// waiting command.
#include "recorder/session_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "frame/rows.h"
#include "platform/clock.h"
#include "protocol/command_catalogue.h"
#include "protocol/frame_wire.h"
#include "support/temp_dir.h"
#include "transport/kdmii_buf.h"

namespace kdm::recorder {
namespace {

struct SessionWorkerTest : ::testing::Test {
    test::TempDir dir{"kdm-worker"};
    std::unique_ptr<CRecorderDatabase> db;
    std::mutex lock;
    std::vector<std::pair<int64_t, std::vector<uint8_t>>> answers;
    std::atomic<int> refusals{0};

    void SetUp() override {
        db = std::make_unique<CRecorderDatabase>(MakeBuiltInBase());
        std::string warning, error;
        ASSERT_TRUE(db->Open(dir.File("journal.kdm"), &warning, &error)) << error;
    }
    void TearDown() override { db.reset(); }
    static std::vector<uint8_t> Values(CCatalogueParams& params) {
        CKDMIIBuf request;
        EXPECT_EQ(params.Write(request), kStatusOk);
        return PayloadBytes(request);
    }
    static const std::vector<uint8_t>& Refusal() {
        static const std::vector<uint8_t> refusal = {0xEE, 0xEE, 0xEE, 0xEE};
        return refusal;
    }
    CSessionWorker::Reply Recorder() {
        return [this](int64_t sequence, bool, std::vector<uint8_t> body) {
            if (body == Refusal())
                ++refusals;
            std::lock_guard guard(lock);
            answers.emplace_back(sequence, std::move(body));
        };
    }
};

TEST_F(SessionWorkerTest, QueueBehindAWaitingFetchIsBoundedAndEndsWithTheConnection) {
    constexpr size_t kMaxJobs = 8;
    constexpr size_t kMaxBytes = (4u << 20) + 64;
    const std::vector<uint8_t> big(1u << 20, 0x41);
    std::atomic<int> submitted{0};
    CSessionWorker worker(*db, 4, {}, Recorder());
    worker.SetRefusal(Refusal());
    // The reading, once handed over: a flood of large requests behind the
    // waiting FETCH, then the end of the connection.
    worker.Start([&] {
        for (int i = 0; i < 100; ++i, ++submitted)
            worker.Submit(100 + i, kCmdExecute, big, kMaxJobs, kMaxBytes);
        // Small ones: the count bound holds as well.
        for (int i = 0; i < 20; ++i, ++submitted)
            worker.Submit(300 + i, kCmdExecute, {1, 0, 0, 0}, kMaxJobs, kMaxBytes);
        return true;
    });

    CCMD_Select_Params select(uint32_t{1}, std::string("SELECT EventID FROM EVENTS"));
    ASSERT_FALSE(worker.Submit(1, kCmdSelect, Values(select)));
    CCMD_Select_Result opened;
    {
        std::lock_guard guard(lock);
        ASSERT_EQ(answers.size(), 1u);
        CKDMIIBuf answer;
        answer.PutRawBytes(answers[0].second.data(),
                           static_cast<int32_t>(answers[0].second.size()));
        answer.RewindToRead();
        ASSERT_EQ(opened.Read(answer), kStatusOk) << opened.ErrorMessage();
    }
    // The table has no rows: a FETCH of a newer row waits.
    CCMD_Fetch_Params newest;
    newest.header.cursor = opened.cursor;
    newest.header.rowCount = 1;
    newest.header.step = 1;
    newest.fetchType = 3;
    std::atomic<bool> fetchReturned{false};
    std::thread reader([&] {
        worker.Submit(2, kCmdFetch, Values(newest));
        fetchReturned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fetchReturned.load());
    const auto ended = std::chrono::steady_clock::now();
    worker.HandOverIfBefore(platform::MonotonicMs());
    reader.join();
    EXPECT_LT(std::chrono::steady_clock::now() - ended, std::chrono::seconds(1));
    EXPECT_EQ(submitted.load(), 120);
    // Four 1 MB requests fill the bytes; four small ones fill the count.
    EXPECT_EQ(refusals.load(), 96 + 16);
}

} // namespace
} // namespace kdm::recorder
