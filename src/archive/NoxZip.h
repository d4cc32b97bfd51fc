#pragma once

// The update archive: a container of up to 63 files ("Vi*Z", versions 0x000 to
// 0x210), each stored uncompressed or as one "zFED" block of raw DEFLATE. NoxZip
// reads the header and the file table and keeps one record per stored file; the
// files' bytes stay in the archive's file and are read only when needed.

#include "NoxZipFormat.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>

class NoxZip
{
public:
    class ArchivedFile
    {
    public:
        ArchivedFile() = default;
        ArchivedFile (const ArchivedFile& other) { *this = other; }
        ArchivedFile& operator= (const ArchivedFile& other);

        // Sets target and address from the file's own header (firmware, sound,
        // demo, style and rhythm banks and their legacy forms); 0 and 0 when
        // nothing matches or the file cannot be read or decompressed.
        void updateImageType();

        // Reads length bytes of the file's stored bytes, from offset on, into dest.
        // False when any of them lies outside the stored bytes or cannot be read.
        bool readStored (uint32_t offset, void* dest, uint32_t length) const;

        // Why a file's content could not be had.
        enum class ContentError
        {
            none,
            unreadable, // its stored bytes cannot be read from the archive's file
            damaged,    // its compressed block does not decode to the recorded size
            mismatch    // its content differs from the checksum the archive gives for it
        };

        // The file's whole content into content: its stored bytes, or its
        // compressed block decoded, which must yield exactly size bytes (the
        // decoder refuses a block whose header claims more). A block that could
        // not yield them (it can grow at most maxInflateRatio times) is refused
        // before anything is allocated for it. decoderResult, when given,
        // receives what the decoder answered (0 when the block was refused
        // before it was asked). A file the archive gives a checksum for must
        // match it, stored or compressed.
        ContentError readContent (juce::HeapBlock<uint8_t>& content, int* decoderResult = nullptr) const;

        // Raw DEFLATE produces at most 258 bytes from two bits.
        static constexpr uint64_t maxInflateRatio = 1032;

        // Whether the file's content, size bytes from the archive's file, matches
        // its checksum, read a piece at a time; unreadable when they cannot be
        // read. A file without a checksum only needs its last byte to be there.
        ContentError checkStored() const;

        // Number of bytes the file occupies in the archive.
        uint32_t getStoredLength() const noexcept { return storedSize != 0 ? storedSize : size; }

        // The archive's file opened once for several reads of one record's stored
        // bytes (the classification reads a header and then the whole image).
        class StoredBytes
        {
        public:
            explicit StoredBytes (const ArchivedFile& record);

            bool isOpen() const noexcept { return stream != nullptr; }

            // Reads length bytes from offset on into dest. Bytes that lie outside
            // the stored bytes or cannot be read are set to zero; the result is then false.
            bool read (uint32_t offset, void* dest, uint32_t length);

        private:
            std::unique_ptr<juce::FileInputStream> stream;
            juce::int64 start = 0; // position of the stored bytes in the file
            juce::int64 fileLength = 0;
            uint32_t storedLength = 0;
        };

        juce::String name;
        juce::String comment;
        juce::File file;            // the file that holds the archive
        uint32_t archiveOffset = 0; // byte offset of the archive inside file
        uint32_t dataOffset = 0;    // byte offset of the stored bytes from the archive's first byte
        uint32_t size = 0;          // content bytes
        uint32_t storedSize = 0;    // bytes of the compressed block; 0 = stored uncompressed
        uint32_t address = 0;       // load address on the device, in 16-bit words
        uint16_t target = 0;        // target type
        uint32_t timeStamp = 0;     // seconds since 1970 (versions 0x200 and later); shown by the tools only
        uint32_t checksum = 0;      // the content's CRC-32, when hasChecksum
        bool hasChecksum = false;   // the archive gives a checksum for this file's content
        uint16_t rangeIndex = 0;    // device range chosen by the range check
        // Row fields: written by the programming worker, read by the painter.
        std::atomic<uint16_t> progress { 0 };
        std::atomic<int32_t> state { 0 };
    };

    NoxZip() = default;
    ~NoxZip() = default;
    NoxZip (const NoxZip&) = delete;
    NoxZip& operator= (const NoxZip&) = delete;

    // Reads the archive that occupies size bytes at offset of file. False (and no
    // records) when the header or the file table is damaged, and also when the
    // archive does not lie inside its file, when an entry, a name or a comment lies
    // outside the header region, or when any file's stored bytes reach beyond the
    // archive's end: a damaged archive is refused whole, never partly programmed.
    bool open (const juce::File& file, uint32_t offset, uint32_t size);

    // The same, and on false says why in whyNot ("no such file", "version 0x211
    // is too new", ...), for tools that must tell a person what is wrong. An
    // archive that carries checksums is refused when its header region (header,
    // table and texts) differs from its checksum; whyNot then begins with
    // tableDamaged.
    static constexpr const char* tableDamaged = "the archive's table is damaged";
    bool open (const juce::File& file, uint32_t offset, uint32_t size, juce::String& whyNot);

    // The records of another opening, as they stand, without reading the
    // archive's file again (which decodes every compressed file to classify it):
    // each device of a run orders its own copy in its range check.
    void copyRecords (const NoxZip& other);

    // The record with that name (exact, case-sensitive), appended if there is none.
    ArchivedFile* getFileSlot (const juce::String& name);

    // Stable sort of the records by ascending rangeIndex.
    void sortFilesByRange();

    std::unique_ptr<ArchivedFile[]> files;
    uint32_t count = 0;
    uint32_t capacity = 0;
    bool checksummed = false; // the archive carries checksums (header region and every file)
};

// Decoder tables of one canonical Huffman code.
struct HuffmanTable
{
    int16_t count[16]; // number of codes of each length 0 to 15
    int16_t* symbol;   // symbols ordered by code
};

// Fills the table from n code lengths (each 0 to 15). 0: complete code or all
// lengths zero; negative: over-subscribed; positive: incomplete.
int HuffConstruct (HuffmanTable& table, const int16_t* lengths, int n);

// Decompresses one block into out. The block must lie within the blockBytes
// readable bytes and its size must fit outCapacity; otherwise -1. Result: the
// number of bytes produced (the header's size) or a negative code:
//  -1 no block, wrong magic, not a dynamic block, input ended, wrong length
//  -3 too many literal/length or distance codes
//  -4 bad code-length code          -5 repeat with no previous length
//  -6 repeat past the lengths       -7 bad literal/length code
//  -8 bad distance code             -9 no end-of-block code
// -10 no symbol within 15 bits, or a length symbol above 285
// -11 a distance before the first byte
int MemUnZip (const uint8_t* block, uint32_t blockBytes, uint8_t* out, uint32_t outCapacity);

// What a negative result of MemUnZip means, in words ("a distance before the first byte").
const char* describeUnZipResult (int result);
