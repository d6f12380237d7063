#include "zip_lzma.h"

#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace zip_lzma {

namespace {

using zip_reader::ZipError;

// Compressed bytes held between two calls of lzma_code.
constexpr qint64 INPUT_CHUNK = 64 * 1024;
// LZMA1 properties: one lc/lp/pb byte and a 4-byte dictionary size.
constexpr size_t LZMA_PROPS_SIZE = 5;
// Far above the dictionaries encoders use by default (64 MiB at their strongest), and a
// bound on what a header can make the decoder claim when it also states a huge size.
constexpr quint64 MAX_DICT_SIZE = quint64(512) * 1024 * 1024;

class LzmaEntryStream final : public zip_reader::EntryStream {
public:
    LzmaEntryStream(RawSource raw, qint64 size, quint32 crc, QString name)
        : raw_(std::move(raw)), expectedSize_(size), expectedCrc_(crc), name_(std::move(name)) {
        initDecoder();
    }
    ~LzmaEntryStream() override { lzma_end(&strm_); }
    std::optional<quint32> checkedCrc() const override { return expectedCrc_; }
    LzmaEntryStream(const LzmaEntryStream &) = delete;
    LzmaEntryStream &operator=(const LzmaEntryStream &) = delete;

    // Fills the buffer completely unless the stream ends first. When the last byte just fills it,
    // the end may show only at the next call, which then returns 0; a caller who relies on the
    // size and CRC checks therefore reads until 0.
    qint64 read(char *buffer, qint64 maxSize) override {
        if (finished_ || maxSize <= 0) {
            return 0;
        }
        strm_.next_out = reinterpret_cast<uint8_t *>(buffer);
        strm_.avail_out = static_cast<size_t>(maxSize);
        while (strm_.avail_out > 0) {
            // Refilled only when the decoder has used up the previous chunk, because refill()
            // overwrites input_ from its start.
            if (strm_.avail_in == 0 && !inputEnded_) {
                refill();
            }
            // LZMA_FINISH tells the decoder that no more input will come, so that a truncated
            // stream ends in an error instead of waiting for more.
            const lzma_ret ret = lzma_code(&strm_, inputEnded_ ? LZMA_FINISH : LZMA_RUN);
            if (ret == LZMA_STREAM_END) {
                finished_ = true;
                break;
            }
            // Input that ends too early shows as LZMA_BUF_ERROR once no progress is possible.
            if (ret != LZMA_OK) {
                fail(describe(ret));
            }
        }
        const qint64 produced = maxSize - static_cast<qint64>(strm_.avail_out);
        // Covers just the bytes produced by this call, and comes before checkEnd() so that the
        // last piece is counted too.
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef *>(buffer), static_cast<z_size_t>(produced));
        total_ += produced;
        if (finished_) {
            checkEnd();
        }
        return produced;
    }

private:
    void initDecoder() {
        // The entry data opens with a 4-byte LZMA SDK version and property-size
        // field, then the properties themselves (5 bytes for LZMA1).
        std::array<uint8_t, 4> header{};
        readExactly(reinterpret_cast<char *>(header.data()), header.size());
        const unsigned propsSize = header[2] | (unsigned(header[3]) << 8);
        if (propsSize != LZMA_PROPS_SIZE) {
            fail(QStringLiteral("unexpected LZMA property size %1").arg(propsSize));
        }
        std::array<uint8_t, LZMA_PROPS_SIZE> props{};
        readExactly(reinterpret_cast<char *>(props.data()), props.size());

        lzma_filter filters[2] = {};
        filters[0].id = LZMA_FILTER_LZMA1EXT;
        filters[1].id = LZMA_VLI_UNKNOWN;
        if (lzma_properties_decode(&filters[0], nullptr, props.data(), props.size()) != LZMA_OK) {
            fail(QStringLiteral("bad LZMA properties"));
        }
        const std::unique_ptr<void, void (*)(void *)> optionsOwner(filters[0].options, &std::free);
        // The size is known from the directory; the end marker may or may not follow it.
        auto *options = static_cast<lzma_options_lzma *>(filters[0].options);
        const auto size = static_cast<quint64>(expectedSize_);
        options->ext_size_low = static_cast<uint32_t>(size & 0xFFFFFFFFu);
        options->ext_size_high = static_cast<uint32_t>(size >> 32);
        options->ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        // No reference can reach beyond the entry's own bytes: a damaged header must
        // not make the decoder claim a dictionary of gigabytes.
        options->dict_size = static_cast<uint32_t>(
            std::min<quint64>(options->dict_size, std::max<quint64>(LZMA_DICT_SIZE_MIN, size)));
        if (options->dict_size > MAX_DICT_SIZE) {
            fail(QStringLiteral("LZMA dictionary of %1 MiB is larger than the %2 MiB this reader allows")
                     .arg(options->dict_size / (1024 * 1024))
                     .arg(MAX_DICT_SIZE / (1024 * 1024)));
        }
        const lzma_ret ret = lzma_raw_decoder(&strm_, filters);
        if (ret != LZMA_OK) {
            fail(QStringLiteral("cannot start the LZMA decoder (%1)").arg(describe(ret)));
        }
    }

    void readExactly(char *out, size_t count) {
        size_t got = 0;
        while (got < count) {
            // The source may return less than asked: 5 wanted bytes can arrive as 3 and then 2. An
            // end before the count is reached is an error.
            const qint64 n = raw_(out + got, static_cast<qint64>(count - got));
            if (n <= 0) {
                fail(QStringLiteral("LZMA header cut short"));
            }
            got += static_cast<size_t>(n);
        }
    }

    void refill() {
        const qint64 n = raw_(input_.data(), INPUT_CHUNK);
        if (n < 0) {
            fail(QStringLiteral("cannot read compressed data"));
        }
        if (n == 0) {
            // From here on read() stops refilling and calls the decoder with LZMA_FINISH.
            inputEnded_ = true;
        }
        strm_.next_in = reinterpret_cast<const uint8_t *>(input_.data());
        strm_.avail_in = static_cast<size_t>(n);
    }

    void checkEnd() {
        if (total_ != expectedSize_) {
            fail(QStringLiteral("uncompressed size %1 differs from the stated %2")
                     .arg(total_)
                     .arg(expectedSize_));
        }
        if (static_cast<quint32>(crc_) != expectedCrc_) {
            fail(QStringLiteral("CRC-32 mismatch"));
        }
    }

    [[noreturn]] void fail(const QString &what) const {
        throw ZipError(QStringLiteral("LZMA entry '%1': %2").arg(name_, what));
    }

    static QString describe(lzma_ret ret) {
        switch (ret) {
            case LZMA_MEM_ERROR:
                return QStringLiteral("out of memory");
            case LZMA_OPTIONS_ERROR:
                return QStringLiteral("unsupported LZMA options");
            case LZMA_DATA_ERROR:
                return QStringLiteral("damaged compressed data");
            case LZMA_BUF_ERROR:
                return QStringLiteral("compressed data ends too early");
            default:
                return QStringLiteral("LZMA error %1").arg(int(ret));
        }
    }

    RawSource raw_;
    qint64 expectedSize_;
    quint32 expectedCrc_;
    QString name_;
    lzma_stream strm_ = LZMA_STREAM_INIT;
    std::array<char, INPUT_CHUNK> input_{};
    bool inputEnded_ = false;
    bool finished_ = false;
    // The start value that zlib prescribes for a running CRC-32, to which read() adds each piece.
    uLong crc_ = crc32_z(0L, Z_NULL, 0);
    qint64 total_ = 0;
};

}  // namespace

std::unique_ptr<zip_reader::EntryStream> openDecoder(RawSource raw, qint64 uncompressedSize,
                                                     quint32 expectedCrc, const QString &entryName) {
    // The constructor already reads the header, so a bad or short one throws here and not at the
    // first read().
    return std::make_unique<LzmaEntryStream>(std::move(raw), uncompressedSize, expectedCrc, entryName);
}

}  // namespace zip_lzma
