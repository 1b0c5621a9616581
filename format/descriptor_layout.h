// descriptor_layout.h - where each build constant lies in a stub's descriptor; read by the assembler and by talvir-pack.
//
// A stub is a complete launcher whose build constants sit in one record, the
// descriptor, in a read-only section of its own named ".talvir". talvir-pack
// copies the stub, adds the block as a read-only part of the image and fills
// the descriptor in place. All numbers are little-endian; the texts are
// zero-terminated arrays of the target's PathChar (1 byte on Linux, 2 on
// Windows) with fixed capacities, so every field has a fixed place.
#pragma once

#define TALVIR_DESCRIPTOR_SECTION ".talvir"
#define TALVIR_DESCRIPTOR_MAGIC "TalvirDescriptor"  // 16 bytes, no terminator
#define TALVIR_DESCRIPTOR_MAGIC_SIZE 16
#define TALVIR_DESCRIPTOR_LAYOUT_VERSION 2

#define TALVIR_DESCRIPTOR_VERSION_AT 16        // uint32: the layout version
#define TALVIR_DESCRIPTOR_UNIT_SIZE_AT 20      // uint32: bytes per PathChar
#define TALVIR_DESCRIPTOR_BLOCK_DELTA_AT 24    // int64: block address minus descriptor address; 0: no block
#define TALVIR_DESCRIPTOR_BLOCK_OFFSET_AT 32   // uint64: the block's offset in the launcher file
#define TALVIR_DESCRIPTOR_BLOCK_LENGTH_AT 40   // uint64: attachedDataLength
#define TALVIR_DESCRIPTOR_FILE_SIZE_AT 48      // uint64: talvirBuildFileSize
#define TALVIR_DESCRIPTOR_IDENTITY_AT 56       // 32 bytes: talvirBuildBlockIdentity
#define TALVIR_DESCRIPTOR_PRUNE_AT 88          // uint8: talvirBuildPrune
#define TALVIR_DESCRIPTOR_ARGV0_PROGRAM_AT 89  // uint8: talvirBuildArgv0Program
#define TALVIR_DESCRIPTOR_CHECK_CONTENT_AT 90  // uint8: talvirBuildCheckContent
#define TALVIR_DESCRIPTOR_CTRL_C_PROGRAM_AT 91 // uint8: talvirBuildCtrlCProgram
#define TALVIR_DESCRIPTOR_PORTABLE_AT 92       // uint8: talvirBuildPortable
#define TALVIR_DESCRIPTOR_TEXTS_AT 96          // the texts, in this order:

#define TALVIR_DESCRIPTOR_SPEC_UNITS 4096      // talvirBuildSpec
#define TALVIR_DESCRIPTOR_TEXT_UNITS 1024      // talvirBuildProduct, Version, FileVersion, ProductVersion
#define TALVIR_DESCRIPTOR_TEXT_COUNT 4
// talvirBuildArguments, after the four: the leading arguments, each
// zero-terminated, the last followed by an empty one.
#define TALVIR_DESCRIPTOR_ARGUMENT_UNITS 4096
// The whole descriptor for a unit size U.
#define TALVIR_DESCRIPTOR_SIZE(U)                                                                    \
    (TALVIR_DESCRIPTOR_TEXTS_AT + (TALVIR_DESCRIPTOR_SPEC_UNITS + 4 * TALVIR_DESCRIPTOR_TEXT_UNITS + \
                                   TALVIR_DESCRIPTOR_ARGUMENT_UNITS) *                               \
                                      (U))
