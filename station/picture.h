// Decoding a recorder picture with KdmDCI into an image the viewer stretches.
#pragma once

#include <kdmdci.h>

#include <QImage>
#include <QString>

#include <cstdint>

namespace dokvira {

// Enough for 704 x 576 pixels of 24 bits.
inline constexpr int32_t kPictureOutputCapacity = 1216512;

// The decoder's flags for a picture's PicTopField value.
uint32_t decompressFlags(int32_t topField);
DecompressParams decompressParams(uint32_t compAlg, int32_t topField);

// The text shown for a DCI_DecompressImage result other than 0.
QString pictureResultText(int32_t result);

struct DecodedPicture {
    int32_t result = DCI_ERR_EXCEPTION;
    QImage image; // null unless result is 0
};

// Needs a started library (DCI_Init). Safe on any thread. A header that
// does not describe a 24-bit bitmap inside the output counts as a failure.
DecodedPicture decodePicture(const QByteArray& picture, uint32_t compAlg, int32_t topField);

// Width of a window of this height with the picture's aspect kept.
int aspectWidth(int height);

} // namespace dokvira
