// Writes the icons for the icon theme and a contact sheet to look at them:
//   velmora_icon_tool svg <folder>    the seven SVG files, named after their theme names
//   velmora_icon_tool sheet <file>    a PNG of every icon at every size, on light and dark grounds
#include "resources/icon_art.h"
#include "resources/resource.h"

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Seven ids, in the order the sheet draws its rows; WriteSvgs writes one file for each.
constexpr unsigned kIcons[] = {IDR_MAINFRAME, IDI_NEEDS_CREDENTIALS, IDI_ERROR, 137, 138,
                               139,           IDI_ANIMATION_LAST};

// The bitwise CRC-32 that PNG chunks carry. Passing an earlier result as crc continues the
// checksum over more bytes. The expression 0u - (crc & 1u) is all ones when the low bit is set and
// zero otherwise, so the polynomial is applied without a branch.
std::uint32_t Crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
    crc = ~crc;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Writes the most significant byte first, as PNG stores every integer.
void PutBig32(std::vector<std::uint8_t>& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The length counts only the data, while the CRC covers the four type bytes and the data. That is
// why start is taken after the length is written.
void Chunk(std::vector<std::uint8_t>& png, const char* type, const std::vector<std::uint8_t>& data) {
    PutBig32(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    PutBig32(png, Crc32(png.data() + start, png.size() - start));
}

// An RGB PNG with uncompressed deflate blocks: big, but needs no library.
std::vector<std::uint8_t> EncodePng(int width, int height, const std::vector<std::uint8_t>& rgb) {
    // Each row is prefixed with filter byte 0, so raw holds height * (width * 3 + 1) bytes.
    std::vector<std::uint8_t> raw;
    for (int y = 0; y < height; ++y) {
        raw.push_back(0);
        const auto row = rgb.begin() + static_cast<std::ptrdiff_t>(y) * width * 3;
        raw.insert(raw.end(), row, row + width * 3);
    }
    // A zlib header for deflate with no preset dictionary; the blocks below are stored, not
    // compressed.
    std::vector<std::uint8_t> zlib{0x78, 0x01};
    // A stored block holds at most 65535 bytes. The pos == 0 clause still writes one final, empty
    // block when raw is empty.
    for (std::size_t pos = 0; pos < raw.size() || pos == 0;) {
        const std::size_t length = std::min<std::size_t>(65535, raw.size() - pos);
        const bool last = pos + length >= raw.size();
        // In the block header byte, 1 marks the final block, and the zero type bits mean a stored
        // block.
        zlib.push_back(last ? 1 : 0);
        // LEN and then its ones' complement NLEN, each little-endian as deflate requires.
        zlib.push_back(static_cast<std::uint8_t>(length));
        zlib.push_back(static_cast<std::uint8_t>(length >> 8));
        zlib.push_back(static_cast<std::uint8_t>(~length));
        zlib.push_back(static_cast<std::uint8_t>(~length >> 8));
        zlib.insert(zlib.end(), raw.begin() + static_cast<std::ptrdiff_t>(pos),
                    raw.begin() + static_cast<std::ptrdiff_t>(pos + length));
        pos += length;
        if (last)
            break;
    }
    // Adler-32 over the uncompressed bytes, stored big-endian after the last block.
    std::uint32_t a = 1, b = 0;
    for (std::uint8_t byte : raw) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    PutBig32(zlib, (b << 16) | a);

    std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<std::uint8_t> header;
    PutBig32(header, static_cast<std::uint32_t>(width));
    PutBig32(header, static_cast<std::uint32_t>(height));
    // Bit depth 8, colour type 2 (RGB), and the default compression, filter and interlace.
    header.insert(header.end(), {8, 2, 0, 0, 0});
    Chunk(png, "IHDR", header);
    Chunk(png, "IDAT", zlib);
    Chunk(png, "IEND", {});
    return png;
}

// Each row one icon, each column one size, magnified so single pixels can be judged; the left half
// on a light ground, the right half on a dark one, as on light and dark panels.
int WriteSheet(const char* path) {
    constexpr int kMagnify = 4, kGap = 8;
    // Width of one half: a leading gap, then each size magnified four times and followed by a gap.
    int half = kGap;
    for (int size : kIconSizes)
        half += size * kMagnify + kGap;
    const int width = half * 2;
    // Every row is as tall as a 48-pixel icon at four times, plus a gap: 200 pixels.
    const int rowHeight = 48 * kMagnify + kGap;
    const int height = kGap + rowHeight * static_cast<int>(std::size(kIcons));
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Light ground on the left half, dark ground on the right.
            const std::uint8_t ground = x < half ? 0xEE : 0x2B;
            std::memset(&rgb[(static_cast<std::size_t>(y) * width + x) * 3], ground, 3);
        }
    }
    for (std::size_t row = 0; row < std::size(kIcons); ++row) {
        for (int side = 0; side < 2; ++side) {
            int left = side * half + kGap;
            for (int size : kIconSizes) {
                const auto pixmap = RenderIconResource(kIcons[row], size);
                for (int y = 0; y < size * kMagnify; ++y) {
                    for (int x = 0; x < size * kMagnify; ++x) {
                        const std::uint8_t* argb =
                            &pixmap->argb[(static_cast<std::size_t>(y / kMagnify) * size + x / kMagnify) * 4];
                        const int X = left + x, Y = kGap + static_cast<int>(row) * rowHeight + y;
                        std::uint8_t* out = &rgb[(static_cast<std::size_t>(Y) * width + X) * 3];
                        // Blends the icon by alpha over the ground already there, using integer
                        // division. Colour 255 at alpha 128 over the light ground 238 gives (255 *
                        // 128 + 238 * 127) / 255 = 246.
                        for (int c = 0; c < 3; ++c)
                            out[c] = static_cast<std::uint8_t>(
                                (argb[1 + c] * argb[0] + out[c] * (255 - argb[0])) / 255);
                    }
                }
                // The next column starts after this icon and one gap.
                left += size * kMagnify + kGap;
            }
        }
    }
    const std::vector<std::uint8_t> png = EncodePng(width, height, rgb);
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    // Returns 0 when the file was written and 1 if the stream failed.
    return file ? 0 : 1;
}

// Stops at the first file that cannot be written and returns 1; files written before it stay on
// disk.
int WriteSvgs(const std::string& folder) {
    for (unsigned id : kIcons) {
        std::ofstream file(folder + "/" + IconResourceThemeName(id) + ".svg", std::ios::binary);
        file << *IconResourceSvg(id);
        if (!file)
            return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "svg") == 0)
        return WriteSvgs(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "sheet") == 0)
        return WriteSheet(argv[2]);
    // Any other argument list prints the usage and exits with 2.
    std::fprintf(stderr, "usage: velmora_icon_tool svg <folder> | sheet <file.png>\n");
    return 2;
}
