// descriptor.cpp - filling a stub's descriptor: the block's place, its identity and the build texts.
#include <string.h>

#include "format/descriptor_layout.h"
#include "pack/support/errors.h"
#include "pack/image/image.h"
#include "pack/support/text.h"

namespace pack::image {

namespace {

// Writes the launcher's settings into the descriptor inside a stub image. checkDescriptorTexts
// tests the texts against the limits of both kinds of target, and fillDescriptor calls it and then
// checks the descriptor itself before it changes a byte. Numbers go through putLittleEndian,
// lowest byte first whatever the host. Texts are stored as bytes or as UTF-16 units depending on
// unitSize, and the table kTextFields drives both their check and their placement.
void putLittleEndian(uint8_t* at, uint64_t value, unsigned bytes) {
    for (unsigned i = 0; i < bytes; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}

struct TextField {
    const std::string DescriptorValues::*text;
    const char* option;
    unsigned capacity;
};

// The order is that of the fields in the descriptor: fillDescriptor steps from one to the next by
// capacity, so order and capacities have to match the layout.
const TextField kTextFields[] = {
    {&DescriptorValues::spec, "--spec", TALVIR_DESCRIPTOR_SPEC_UNITS},
    {&DescriptorValues::product, "--product", TALVIR_DESCRIPTOR_TEXT_UNITS},
    {&DescriptorValues::version, "--app-version", TALVIR_DESCRIPTOR_TEXT_UNITS},
    {&DescriptorValues::fileVersion, "--file-version", TALVIR_DESCRIPTOR_TEXT_UNITS},
    {&DescriptorValues::productVersion, "--product-version", TALVIR_DESCRIPTOR_TEXT_UNITS},
};

// The leading arguments as they are stored: each followed by a zero, then
// one more zero (an empty argument would end the list early).
std::u16string storedArguments(const std::vector<std::string>& arguments) {
    // "-x" and "ab" become '-', 'x', 0, 'a', 'b', 0, 0: seven units.
    std::u16string stored;
    for (const std::string& argument : arguments) {
        std::optional<std::u16string> wide = utf8ToUtf16(argument);
        if (!wide) throw Error("--arg is not valid UTF-8");
        if (argument.empty()) throw Error("--arg cannot be empty");
        if (argument.find('\0') != std::string::npos) throw Error("--arg holds a NUL character");
        stored += *wide;
        stored += u'\0';
    }
    stored += u'\0';
    return stored;
}

// The size of the same list in UTF-8, with one byte for the closing zero. "é" alone takes 4 bytes
// here but 3 units in UTF-16.
size_t storedArgumentBytes(const std::vector<std::string>& arguments) {
    size_t bytes = 1;
    for (const std::string& argument : arguments) bytes += argument.size() + 1;
    return bytes;
}

}  // namespace

// Does not depend on the target, so values accepted here fit with either unit size.
void checkDescriptorTexts(const DescriptorValues& values) {
    for (const TextField& field : kTextFields) {
        const std::string& text = values.*field.text;
        std::optional<std::u16string> wide = utf8ToUtf16(text);
        if (!wide) throw Error(std::string(field.option) + " is not valid UTF-8");
        if (text.find('\0') != std::string::npos) throw Error(std::string(field.option) + " holds a NUL character");
        // One unit is kept for the terminator, whichever the target's unit.
        if (text.size() >= field.capacity || wide->size() >= field.capacity) {
            throw Error(std::string(field.option) + " is too long: at most " + std::to_string(field.capacity - 1) +
                        " bytes");
        }
    }
    // Each target's unit count must fit: bytes on Linux, UTF-16 units on Windows.
    if (storedArguments(values.arguments).size() > TALVIR_DESCRIPTOR_ARGUMENT_UNITS ||
        storedArgumentBytes(values.arguments) > TALVIR_DESCRIPTOR_ARGUMENT_UNITS) {
        // One unit goes to the zero that closes the list; the rest is shared by the arguments and
        // their terminators.
        throw Error("the --arg texts are too long together: at most " +
                    std::to_string(TALVIR_DESCRIPTOR_ARGUMENT_UNITS - 1) + " bytes with one per argument");
    }
}

// at points to the descriptor in a writable image, available is the room there, and unitSize is 1
// for bytes or 2 for UTF-16.
void fillDescriptor(uint8_t* at, uint64_t available, unsigned unitSize, const DescriptorValues& values,
                    int64_t blockDelta, uint64_t blockOffset, uint64_t blockLength, uint64_t fileSize) {
    checkDescriptorTexts(values);
    uint64_t size = TALVIR_DESCRIPTOR_SIZE(unitSize);
    uint32_t version = 0, unit = 0;
    // Version and unit size are read only when the whole descriptor fits; otherwise the size test
    // below refuses it before memcmp looks at the memory.
    if (available >= size) {
        memcpy(&version, at + TALVIR_DESCRIPTOR_VERSION_AT, 4);
        memcpy(&unit, at + TALVIR_DESCRIPTOR_UNIT_SIZE_AT, 4);
    }
    if (available < size || memcmp(at, TALVIR_DESCRIPTOR_MAGIC, TALVIR_DESCRIPTOR_MAGIC_SIZE) != 0 ||
        version != TALVIR_DESCRIPTOR_LAYOUT_VERSION || unit != unitSize) {
        throw Error("the stub holds no descriptor this talvir-pack can fill (another version of the stub?)");
    }
    // The cast keeps a negative distance in two's complement: -16 is stored as F0 followed by
    // seven FF bytes.
    putLittleEndian(at + TALVIR_DESCRIPTOR_BLOCK_DELTA_AT, static_cast<uint64_t>(blockDelta), 8);
    putLittleEndian(at + TALVIR_DESCRIPTOR_BLOCK_OFFSET_AT, blockOffset, 8);
    putLittleEndian(at + TALVIR_DESCRIPTOR_BLOCK_LENGTH_AT, blockLength, 8);
    putLittleEndian(at + TALVIR_DESCRIPTOR_FILE_SIZE_AT, fileSize, 8);
    memcpy(at + TALVIR_DESCRIPTOR_IDENTITY_AT, values.identity.data(), values.identity.size());
    at[TALVIR_DESCRIPTOR_PRUNE_AT] = values.prune ? 1 : 0;
    at[TALVIR_DESCRIPTOR_CTRL_C_PROGRAM_AT] = values.ctrlCProgram ? 1 : 0;
    at[TALVIR_DESCRIPTOR_PORTABLE_AT] = values.portable ? 1 : 0;
    at[TALVIR_DESCRIPTOR_ARGV0_PROGRAM_AT] = values.argv0Program ? 1 : 0;
    at[TALVIR_DESCRIPTOR_CHECK_CONTENT_AT] = values.checkContent ? 1 : 0;
    uint8_t* text = at + TALVIR_DESCRIPTOR_TEXTS_AT;
    for (const TextField& field : kTextFields) {
        // Clears the whole field, which removes old content and supplies the terminator; the check
        // above left room for at least one unit.
        memset(text, 0, field.capacity * unitSize);
        const std::string& utf8 = values.*field.text;
        if (unitSize == 1) {
            memcpy(text, utf8.data(), utf8.size());
        } else {
            // value() cannot throw here, since checkDescriptorTexts has already converted the same
            // text.
            std::u16string wide = utf8ToUtf16(utf8).value();
            // Each unit is written low byte first, so "ab" becomes 61 00 62 00.
            for (size_t i = 0; i < wide.size(); ++i) putLittleEndian(text + 2 * i, wide[i], 2);
        }
        text += field.capacity * unitSize;
    }
    // In the byte form this also provides the zero that closes the list, because the loop below
    // writes only each argument with its own terminator. storedArguments already includes that
    // last zero.
    memset(text, 0, TALVIR_DESCRIPTOR_ARGUMENT_UNITS * unitSize);
    if (unitSize == 1) {
        for (const std::string& argument : values.arguments) {
            memcpy(text, argument.c_str(), argument.size() + 1);
            text += argument.size() + 1;
        }
    } else {
        std::u16string wide = storedArguments(values.arguments);
        for (size_t i = 0; i < wide.size(); ++i) putLittleEndian(text + 2 * i, wide[i], 2);
    }
}

}  // namespace pack::image
