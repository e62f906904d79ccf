#include "cdgen.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#include "frame/crc32.h"
#include "frame/datetime.h"
#include "media/kdm1_medium.h"
#include "picgen.h"

namespace kdmgen {

namespace media = kdm::media;

namespace {

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

bool Listed(const std::vector<int>& list, int v) {
    return std::find(list.begin(), list.end(), v) != list.end();
}

void Digits(uint8_t* p, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i, v /= 10)
        p[i] = uint8_t('0' + v % 10);
}

class TOut {
public:
    explicit TOut(const std::string& path) : m_file(std::fopen(path.c_str(), "wb")) {
        if (!m_file)
            throw std::runtime_error("cannot create " + path);
    }
    ~TOut() {
        if (m_file)
            std::fclose(m_file);
    }
    void Write(const void* p, size_t n) {
        if (n && std::fwrite(p, 1, n, m_file) != n)
            throw std::runtime_error("write failed");
        m_size += n;
    }
    void Close() {
        const int r = std::fclose(m_file);
        m_file = nullptr;
        if (r != 0)
            throw std::runtime_error("close failed");
    }
    uint64_t Size() const { return m_size; }

private:
    std::FILE* m_file;
    uint64_t m_size = 0;
};

} // namespace

std::string CdCameraName(const TCdContents& contents, int camera, int nthPicture) {
    std::string name = size_t(camera) < contents.cameraNames.size()
                           ? contents.cameraNames[size_t(camera)]
                           : "CAM " + std::to_string(camera + 1);
    if (contents.varyNames && nthPicture > 0)
        name = "Other " + std::to_string(nthPicture);
    return name;
}

TCdLayout WriteCdImage(const TCdContents& c, const std::string& path) {
    TCdLayout layout;
    for (int s = 0; s < std::max(1, c.scenes); ++s) {
        const kdmpic::Bitmap bitmap = kdmpic::naturalBitmap(704, 288, c.seed * 977 + s * 13 + 5);
        const std::vector<uint8_t> jpeg = kdmpic::encodeJpeg(bitmap, 1);
        std::vector<uint8_t> picture =
            kdmpic::makePicture(1, {kdmpic::coefficientsOf(jpeg)}, false);
        if (picture.size() % 2)
            picture.push_back(0);
        if (picture.size() > 0x1FFFE)
            throw std::runtime_error("a generated picture exceeds the index entry's length field");
        layout.scenes.push_back(std::move(picture));
        layout.references.push_back(kdmpic::decodeJpegReference(jpeg).bgr);
    }

    const uint32_t dataStart = (c.headerUnits + 1) * media::kCdHeaderSize;
    kdm::TGenericDateTime start{c.year, c.month, c.day, 0, c.hour, c.minute, c.second, 0};
    kdm::TNativeDateTime startNative{};
    if (!kdm::GenericToNative(start, &startNative))
        throw std::runtime_error("the start time is no date");

    // Place the pictures block by block.
    std::vector<int> perCamera(size_t(std::max(1, c.cameras)), 0);
    int block = 0, entry = 0;
    uint64_t sectorInBlock = 0;
    for (int i = 0; i < c.pictures; ++i) {
        TCdPicture p;
        p.scene = i % int(layout.scenes.size());
        p.length = uint32_t(layout.scenes[size_t(p.scene)].size());
        const uint64_t sectors = (p.length + media::kCdInfoSize + 511) / 512;
        const bool full = entry == int(media::kCdMaxEntries) ||
                          (c.picturesPerBlock > 0 && entry == c.picturesPerBlock) ||
                          (sectorInBlock + sectors) * 512 > media::kCdIndexOffset;
        if (full) {
            ++block;
            entry = 0;
            sectorInBlock = 0;
        }
        p.block = block;
        p.entry = entry++;
        p.sector = dataStart / 512 + uint64_t(block) * media::kCdSectorsPerBlock + sectorInBlock;
        sectorInBlock += sectors;
        p.camera = i % std::max(1, c.cameras);
        p.cameraName = CdCameraName(c, p.camera, perCamera[size_t(p.camera)]++);
        const int64_t offset = int64_t(i / std::max(1, c.picturesPerSecond)) * 1000;
        const int64_t ms = int64_t(startNative.day) * kdm::kMsPerDay + startNative.ms + offset;
        const kdm::TGenericDateTime g =
            kdm::NativeToGeneric({uint32_t(ms % kdm::kMsPerDay), uint32_t(ms / kdm::kMsPerDay)});
        p.packedTime = media::PackCdTime(g.year, g.month, g.day, g.hour, g.minute, g.second);
        if (c.picturesPerEvent > 0) {
            const int event = i / c.picturesPerEvent;
            p.eventNo = event + 1;
            const bool torvena = c.torvenaEvery > 0 && (event + 1) % c.torvenaEvery == 0;
            p.flags = torvena ? 0x26 : 0x01;
        }
        layout.pictures.push_back(p);
    }
    layout.blocks = layout.pictures.empty() ? 0 : block + 1;

    std::vector<uint8_t> header(media::kCdHeaderSize, 0);
    Put32(&header[4], c.badHeader == 2 ? 0x12345678u : media::kCdMagic);
    Put32(&header[8], c.badHeader == 3 ? 2u : c.version);
    Put32(&header[12], 0xC0DE0000u ^ c.seed);
    Put32(&header[16], c.headerUnits);
    Put32(&header[20], 0x5EED0000u + c.seed);
    const int16_t claimed = int16_t(c.claimedBlocks >= 0 ? c.claimedBlocks : layout.blocks);
    header[32] = uint8_t(claimed);
    header[33] = uint8_t(uint16_t(claimed) >> 8);
    header[34] = c.ring;
    Put32(&header[0], kdm::CheckValue(&header[4], header.size() - 4) ^ (c.badHeader == 1 ? 1 : 0));

    TOut out(path);
    out.Write(header.data(), header.size());
    std::vector<uint8_t> zeros(media::kCdHeaderSize, 0);
    for (uint32_t u = 0; u < c.headerUnits; ++u)
        out.Write(zeros.data(), zeros.size());

    std::vector<uint8_t> data(media::kCdBlockSize);
    size_t next = 0;
    for (int b = 0; b < layout.blocks; ++b) {
        std::fill(data.begin(), data.end(), 0);
        uint8_t* index = &data[media::kCdIndexOffset];
        uint8_t* trailer = index + media::kCdIndexSize;
        int count = 0;
        for (; next < layout.pictures.size() && layout.pictures[next].block == b; ++next, ++count) {
            const TCdPicture& p = layout.pictures[next];
            const uint64_t at =
                (p.sector - dataStart / 512 - uint64_t(b) * media::kCdSectorsPerBlock) * 512;
            const auto& bytes = layout.scenes[size_t(p.scene)];
            std::memcpy(&data[at], bytes.data(), bytes.size());
            uint8_t* info = &data[at + bytes.size()];
            const uint64_t event = uint64_t(std::max(p.eventNo - 1, 0));
            Digits(info + 0, 1000000000ull + event, 10);
            Digits(info + 10, 20000000ull + event, 8);
            Digits(info + 20, 300000ull + event, 6);
            Digits(info + 26, c.year % 100, 2);
            Digits(info + 28, c.month, 2);
            Digits(info + 30, c.day, 2);
            Digits(info + 32, c.hour, 2);
            Digits(info + 34, c.minute, 2);
            Digits(info + 36, c.second, 2);
            const size_t n = std::min<size_t>(p.cameraName.size(), 100);
            info[132] = uint8_t(n);
            std::memcpy(info + 133, p.cameraName.data(), n);

            media::TCdIndexEntry e;
            e.length = p.length;
            e.sector =
                uint16_t(p.sector - dataStart / 512 - uint64_t(b) * media::kCdSectorsPerBlock);
            e.compression = c.compression;
            e.flags = p.flags;
            e.packedTime = p.packedTime;
            if (Listed(c.badTimes, int(next)))
                e.packedTime = (e.packedTime & ~(0xFu << 22)) | 13u << 22;
            if (Listed(c.badPositions, int(next)))
                e.sector = uint16_t(media::kCdSectorsPerBlock - 40);
            e.eventNo = p.eventNo;
            e.camera = uint8_t(p.camera);
            media::EncodeIndexEntry(e, index + 32 * count);
        }
        Put32(trailer + 4, media::kCdTrailerMagic);
        trailer[8] = uint8_t(count);
        trailer[9] = uint8_t(count >> 8);
        Put32(trailer, kdm::CheckValue(trailer + 4, media::kCdTrailerSize - 4) ^
                           (Listed(c.badTrailers, b) ? 0x100u : 0u));
        out.Write(data.data(), data.size());
    }
    out.Close();
    layout.size = out.Size();
    if (c.truncateTo >= 0 && uint64_t(c.truncateTo) < layout.size) {
        if (::truncate(path.c_str(), off_t(c.truncateTo)) != 0)
            throw std::runtime_error("cannot truncate " + path);
        layout.size = uint64_t(c.truncateTo);
    }
    return layout;
}

} // namespace kdmgen
