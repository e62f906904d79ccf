/*
 * Turns a recorder picture into a QImage. decompressParams builds the decoder's parameters from
 * the picture's PicTopField value. decodePicture runs DCI_DecompressImage into a fixed buffer,
 * checks the bitmap header against that buffer, and copies the rows into an RGB image.
 * pictureResultText gives the message for a failed result, and aspectWidth sizes a window to the
 * picture's proportions.
 */
#include "picture.h"

#include <cmath>
#include <vector>

namespace dokvira {

uint32_t decompressFlags(int32_t topField) {
    // The low two bits of topField choose the base: 1 or 2 replace this starting value with a
    // single flag, and any other value keeps it.
    uint32_t flags = 0xE00;
    switch (topField & 3) {
    case 1:
        flags = DCI_FLAG_EDGE_TOP;
        break;
    case 2:
        flags = DCI_FLAG_TWO_FIELDS;
        break;
    default:
        break;
    }
    const auto t = static_cast<uint32_t>(topField);
    // Compared unsigned, so a negative topField falls in neither range. Example: 9 has low bits 1
    // and lies in 8..15, so it gives DCI_FLAG_EDGE_TOP plus half size.
    if (t >= 8 && t <= 15)
        flags |= DCI_FLAG_HALF_SIZE;
    else if (t >= 16 && t <= 23)
        flags |= DCI_FLAG_QUARTER_SIZE;
    return flags | DCI_FLAG_FIELD_TO_FRAME | DCI_FLAG_FILL_FROM_NEXT;
}

DecompressParams decompressParams(uint32_t compAlg, int32_t topField) {
    DecompressParams p{};
    p.Size = DCI_PARAMS_EXTENDED_SIZE;
    p.CompAlg = compAlg;
    p.Flags = decompressFlags(topField);
    return p;
}

QString pictureResultText(int32_t result) {
    switch (result) {
    case DCI_ERR_ALGORITHM:
        return QStringLiteral("Decompressor algorithm fault.");
    case DCI_ERR_PICTURE_SIZE:
        return QStringLiteral("Picture size error.");
    case DCI_ERR_EXCEPTION:
        return QStringLiteral("Unknown error while drawing picture");
    case DCI_ERR_CAPABILITY:
        return QStringLiteral("MMX support not found.");
    default:
        return QStringLiteral("Picture draw failed.");
    }
}

DecodedPicture decodePicture(const QByteArray& picture, uint32_t compAlg, int32_t topField) {
    DecodedPicture out;
    // The buffer is zeroed and has a fixed size. The bounds check below keeps every row read
    // inside it.
    std::vector<uint8_t> output(kPictureOutputCapacity, 0);
    const DecompressParams params = decompressParams(compAlg, topField);
    KdmBitmapInfoHeader header{};
    out.result = DCI_DecompressImage(picture.constData(), static_cast<int32_t>(picture.size()),
                                     output.data(), kPictureOutputCapacity, &params, &header);
    if (out.result != DCI_OK)
        return out;
    // A bottom-up 24-bit bitmap with rows padded to four bytes.
    const int64_t width = header.biWidth;
    // A negative biHeight marks a top-down bitmap; only its magnitude is the row count.
    const int64_t height = header.biHeight < 0 ? -int64_t(header.biHeight) : header.biHeight;
    // Rows are padded to four bytes unless the image size says they are not.
    int64_t stride = (width * 3 + 3) & ~int64_t(3);
    if (int64_t(header.biSizeImage) == width * 3 * height)
        stride = width * 3;
    // Rejected as a size error before any pixel is read. Because stride times height must fit the
    // capacity, width and height also fit the int casts below.
    if (header.biBitCount != 24 || width <= 0 || height <= 0 ||
        stride * height > kPictureOutputCapacity) {
        out.result = DCI_ERR_PICTURE_SIZE;
        return out;
    }
    QImage image(static_cast<int>(width), static_cast<int>(height), QImage::Format_RGB888);
    for (int64_t y = 0; y < height; ++y) {
        // Bottom-up rows (positive biHeight) fill the image from the last buffer row upward.
        const int64_t srcRow = header.biHeight > 0 ? height - 1 - y : y;
        const uint8_t* src = output.data() + srcRow * stride;
        uchar* dst = image.scanLine(static_cast<int>(y));
        for (int64_t x = 0; x < width; ++x) {
            // The buffer holds blue, green, red, while Format_RGB888 wants red first, so the outer
            // two bytes swap.
            dst[3 * x + 0] = src[3 * x + 2];
            dst[3 * x + 1] = src[3 * x + 1];
            dst[3 * x + 2] = src[3 * x + 0];
        }
    }
    out.image = std::move(image);
    return out;
}

int aspectWidth(int height) {
    // Example: height 540 gives 580.42, rounded to 580.
    return static_cast<int>(std::lround(height * 1.07486));
}

} // namespace dokvira
