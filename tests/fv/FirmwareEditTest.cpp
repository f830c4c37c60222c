// Edits judged by reading the result back: the inserted bytes where the
// alignment asks, the retyped file RAW, the emptied volume without files,
// the recompressed section with its real decoded size, and refusals that
// leave nothing half done.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include "AtomicFile.h"
#include "Checksums.h"
#include "FfsFormat.h"
#include "FirmwareEdit.h"
#include "FirmwareReader.h"
#include "FvFixtures.h"
#include "Guid.h"

namespace {

using namespace fvtest;

// The decoded size an LZMA section's header states.
std::uint64_t DeclaredSize(const fv::Section &s) {
  // guided_data_offset counts from the start of the section, while s.data begins after its header,
  // hence the subtraction.
  const auto stream = s.data.subspan(s.guided_data_offset - s.header_size);
  std::uint64_t size = 0;
  // An LZMA header has one properties byte and a four-byte dictionary size before the eight-byte
  // little-endian decoded size, so the size starts at byte 5. Bytes 00 10 followed by six zeros
  // give 0x1000.
  for (unsigned i = 0; i < 8; ++i)
    size |= std::uint64_t{stream[5 + i]} << (8 * i);
  return size;
}

struct EditCase {
  const char *name;
  std::function<fv::FirmwareEdits()> edits;
  // When the edits leave insert_into unset, this is the volume EditFirmware is expected to pick by
  // itself.
  EFI_GUID volume;                 // where the inserted files go
  std::optional<EFI_GUID> retyped; // in the same volume
  std::optional<EFI_GUID> emptied;
};

// Applies the edits, reads the result back from its bytes and checks it against the case. The
// ASSERT macros return from this function alone, so a caller's loop goes on to its next case after
// a fatal failure.
void ExpectSoundEdit(const Bytes &image, const EditCase &c) {
  const fv::FirmwareEdits edits = c.edits();
  const fv::EditResult result = fv::EditFirmware(image, edits);
  ASSERT_TRUE(result.image) << result.error;
  ASSERT_EQ(result.image->size(), image.size());
  const fv::FirmwareImage reread = fv::ReadFirmware(*result.image);
  ASSERT_TRUE(reread.ok()) << reread.findings.front().message;

  const fv::Volume *target = fv::FindVolume(reread.volumes, c.volume);
  ASSERT_NE(target, nullptr);
  for (const Bytes &inserted : edits.insert) {
    EFI_GUID name;
    // An FFS file starts with its name GUID. The copy avoids reading a GUID through a pointer into
    // a byte vector, which need not be aligned for it.
    std::memcpy(&name, inserted.data(), sizeof name);
    const fv::File *f = target->FindFile(name);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(std::equal(f->bytes.begin(), f->bytes.end(), inserted.begin(), inserted.end()));
    // Alignment applies to the file's contents and not to its header. With a header of 0x18 bytes,
    // a file at offset 0x68 has its contents at 0x80, which is a multiple of 128.
    EXPECT_EQ((f->offset + f->header_size) % f->alignment, 0u);
    EXPECT_EQ(f->alignment, 128u);
  }
  for (const fv::Volume &v : reread.volumes) {
    for (const fv::File &f : v.files) {
      for (const fv::Section &s : f.sections) {
        // An LZMA encoder may state an unknown size as all ones. Such a header would fail here,
        // since DeclaredSize would return the largest 64-bit value and not the length of the
        // decoded bytes.
        if (s.decoded)
          EXPECT_EQ(DeclaredSize(s), s.decoded->size());
      }
    }
  }
  if (c.retyped) {
    const fv::File *f = target->FindFile(*c.retyped);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->type, fv::format::kFileTypeRaw);
  }
  if (c.emptied) {
    const fv::Volume *v = fv::FindVolume(reread.volumes, *c.emptied);
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(v->files.empty());
    // Free space has to begin where the first file would, so a leftover pad file or remnant in the
    // emptied volume is caught too.
    EXPECT_EQ(v->free_offset, v->files_offset);
  }
}

TEST(FirmwareEdit, SmallImageInsertRetypeAndReadBack) {
  const Bytes image = SmallImage();
  ASSERT_TRUE(fv::ReadFirmware(image).ok());
  const EditCase cases[] = {
      {"insert two, retype the core",
       [] {
         fv::FirmwareEdits e;
         e.insert = {Peim(kPeim), Peim(G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A06"), 3000)};
         e.retype_to_raw = {kPeiCore};
         return e;
       },
       kInnerName, kPeiCore, std::nullopt},
      {"insert into the outer volume by name, empty the inner one",
       [] {
         fv::FirmwareEdits e;
         e.insert_into = kOuterName;
         e.insert = {Peim(kPeim)};
         e.empty_volumes = {kInnerName};
         return e;
       },
       kOuterName, std::nullopt, kInnerName},
  };
  for (const EditCase &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectSoundEdit(image, c);
  }
}

// Erase polarity 0: the pad file erased with zeros, the inserted file's
// state stored uninverted, the free space zeros.
TEST(FirmwareEdit, ErasePolarityZero) {
  Bytes image = fv::MakeVolume(0x8000, kOuterName, false);
  Bytes core_body;
  fv::AppendSection(core_body, fv::MakeSection(fv::format::kSectionPe32, Bytes(100, 0x11)));
  // The false passed here matches the one given to MakeVolume: the file's state byte must be
  // stored in the polarity of the volume that holds it. Offset 0x78 also meets the 8-byte
  // alignment FFS asks of a file.
  Place(image, 0x78, fv::MakeFile(kPeiCore, fv::format::kFileTypePeiCore, 0, core_body, false));
  ASSERT_TRUE(fv::ReadFirmware(image).ok()) << fv::ReadFirmware(image).findings.front().message;
  fv::FirmwareEdits edits;
  edits.insert = {Peim(kPeim)};
  const fv::EditResult result = fv::EditFirmware(image, edits);
  ASSERT_TRUE(result.image) << result.error;
  const fv::FirmwareImage reread = fv::ReadFirmware(*result.image);
  ASSERT_TRUE(reread.ok()) << reread.findings.front().message;
  const fv::File *f = reread.volumes.at(0).FindFile(kPeim);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->state, fv::format::kStateValidFile);
  EXPECT_EQ(reread.volumes[0].Erased(), 0x00);
}

TEST(FirmwareEdit, OvmfImageInsertRetypeEmpty) {
  const Bytes image = OvmfCode();
  if (image.empty())
    GTEST_SKIP() << "Debian's ovmf-ia32 is not installed";
  const EFI_GUID pei_volume = G("6938079B-B503-4E3D-9D24-B28337A25806");
  const EFI_GUID dxe_volume = G("7CB8BDC9-F8EB-4F34-AAEA-3EE4AF6516A1");
  const EFI_GUID tcg2_config = G("8AD3148F-945F-46B4-8ACD-71469EA73945");
  // No insert_into is given, so the editor has to find the PEI volume itself. The file to retype
  // is looked up in that same volume, while the emptied one is a different volume.
  ExpectSoundEdit(image, {"OVMF",
                          [&] {
                            fv::FirmwareEdits e;
                            e.insert = {Peim(kPeim, 30000)};
                            e.retype_to_raw = {tcg2_config};
                            e.empty_volumes = {dxe_volume};
                            return e;
                          },
                          pei_volume, tcg2_config, dxe_volume});
}

TEST(FirmwareEdit, RefusesWhatItCannotDoSoundly) {
  const Bytes image = SmallImage();
  Bytes damaged_ffs = Peim(kPeim);
  // Section headers follow the 24-byte file header and begin with a 24-bit little-endian size.
  // Byte 26 is the top byte of that size, so the section now claims at least 0x7F0000 bytes.
  damaged_ffs[26] = 0x7F; // the first section now runs past the end of the file
  struct Refusal {
    const char *name;
    std::function<void(fv::FirmwareEdits &)> edit;
    const char *error;
  } refusals[] = {
      {"a file already there",
       [](auto &e) {
         // The clash is between the two inserted files themselves, so comparing each of them with
         // the files of the original image would not be enough to find it.
         e.insert = {Peim(kPeim), Peim(kPeim)};
       },
       "would hold two files named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A05"},
      {"a file larger than the free space", [](auto &e) { e.insert = {Peim(kPeim, 0x4000)}; },
       "bytes free from"},
      {"a damaged file", [&](auto &e) { e.insert = {damaged_ffs}; },
       "file 1 to insert is not a sound FFS file"},
      {"an unknown file to retype",
       [](auto &e) { e.retype_to_raw = {G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6AFF")}; },
       "no file named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6AFF to retype"},
      {"an unknown volume to empty",
       [](auto &e) { e.empty_volumes = {G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6AFE")}; },
       "no volume named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6AFE to empty"},
      {"an unknown volume to insert into",
       [](auto &e) {
         e.insert_into = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6AFD");
         e.insert = {Peim(kPeim)};
       },
       "no volume named 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6AFD to insert into"},
  };
  for (const Refusal &r : refusals) {
    SCOPED_TRACE(r.name);
    fv::FirmwareEdits edits;
    r.edit(edits);
    const fv::EditResult result = fv::EditFirmware(image, edits);
    // A refusal gives no image at all, so a caller cannot pick up one to which part of the edits
    // was applied.
    EXPECT_FALSE(result.image);
    EXPECT_NE(result.error.find(r.error), std::string::npos) << result.error;
  }

  Bytes unsound = image;
  unsound[0x78 + 0x30] ^= 0xFF; // inside the compressed stream
  // The edits are empty, so this refusal can come only from checking the input image itself.
  const fv::EditResult result = fv::EditFirmware(unsound, {});
  EXPECT_FALSE(result.image);
  EXPECT_NE(result.error.find("the firmware image is not sound"), std::string::npos)
      << result.error;
}

// One volume without an extended header, so without a name, holding a PEI
// core.
Bytes UnnamedPeiCoreVolume() {
  Bytes v = fv::MakeVolume(0x4000, kInnerName);
  // An extended header offset of zero means there is no such header, and with it goes the volume's
  // name. The header checksum covers this field and has to be made anew.
  v[fv::format::kExtHeaderOffsetOffset] = v[fv::format::kExtHeaderOffsetOffset + 1] = 0;
  v[fv::format::kChecksumOffset] = v[fv::format::kChecksumOffset + 1] = 0;
  // The checksum field was cleared first so that its old value does not enter the sum. The result
  // is stored low byte first, as the header's 16-bit fields are little-endian.
  const std::uint16_t sum = fv::VolumeHeaderChecksum(std::span(v).first(0x48));
  v[fv::format::kChecksumOffset] = static_cast<std::uint8_t>(sum);
  v[fv::format::kChecksumOffset + 1] = static_cast<std::uint8_t>(sum >> 8);
  Bytes core_body;
  fv::AppendSection(core_body, fv::MakeSection(fv::format::kSectionPe32, Bytes(100, 0x11)));
  Place(v, 0x78, fv::MakeFile(kPeiCore, fv::format::kFileTypePeiCore, 0, core_body));
  return v;
}

// What an edit did is told as it was, however often a GUID is named, and
// what the core could not use is refused.
TEST(FirmwareEdit, ReportsWhatItDidAndRefusesWhatTheCoreCannotUse) {
  const EFI_GUID second_core = G("0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A06");
  Bytes core_body;
  fv::AppendSection(core_body, fv::MakeSection(fv::format::kSectionPe32, Bytes(64, 0x22)));
  const Bytes pei_core = fv::MakeFile(second_core, fv::format::kFileTypePeiCore, 0, core_body);
  Bytes deleted = Peim(kPeim);
  // With erase polarity 1 the state bits are stored inverted: a valid file's 0x07 reads 0xF8, and
  // adding DELETED, 0x10, gives 0x17, stored as 0xE8. The FFS header checksum leaves out the state
  // byte, so the file needs no new seal.
  deleted[fv::format::kFileStateOffset] = 0xE8; // a valid file's bits and DELETED
  struct Case {
    const char *name;
    Bytes image;
    std::function<void(fv::FirmwareEdits &)> edit;
    const char *error; // nothing when the edit is made
    // Counts of what was changed, not of the names given: naming kInnerName twice to empty still
    // counts one volume.
    std::size_t retyped, emptied;
  } cases[] = {
      {"a volume named twice to empty", SmallImage(),
       [](auto &e) {
         e.empty_volumes = {kInnerName, kInnerName};
       },
       nullptr, 0, 1},
      {"a file named twice to retype", SmallImage(),
       [](auto &e) {
         e.retype_to_raw = {kPeiCore, kPeiCore};
       },
       nullptr, 1, 0},
      {"a second PEI core", SmallImage(), [&](auto &e) { e.insert = {pei_core}; },
       "would hold two PEI cores, 0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A04 and "
       "0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A06",
       0, 0},
      {"two PEI cores inserted in place of the one disabled", SmallImage(),
       [&](auto &e) {
         Bytes third = pei_core;
         // Changes the first byte of the name from 0x77 to 0xF7, so the two inserted cores differ
         // in name and the refusal is about two cores and not two equal names. The header checksum
         // covers the name, hence SealFile.
         third[0] ^= 0x80;
         fv::SealFile(third);
         e.retype_to_raw = {kPeiCore};
         e.insert = {pei_core, third};
       },
       "would hold two PEI cores", 0, 0},
      {"a PEI core in place of the one disabled", SmallImage(),
       [&](auto &e) {
         // The retyped core no longer counts as a PEI core, so one new core may take its place. In
         // the row above two new ones still clash with each other.
         e.retype_to_raw = {kPeiCore};
         e.insert = {pei_core};
       },
       nullptr, 1, 0},
      {"a file marked deleted", SmallImage(), [&](auto &e) { e.insert = {deleted}; },
       "file 1 to insert (0E9F3A77-5C0B-4D2E-9B2A-1D7C3E5F6A05) is marked deleted", 0, 0},
      {"into an unnamed volume while disabling its PEI core", UnnamedPeiCoreVolume(),
       [](auto &e) {
         // The volume has no name to give in insert_into, so the editor must choose it unaided,
         // although the same edit disables the PEI core inside it.
         e.retype_to_raw = {kPeiCore};
         e.insert = {Peim(kPeim)};
       },
       nullptr, 1, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    fv::FirmwareEdits edits;
    c.edit(edits);
    const fv::EditResult result = fv::EditFirmware(c.image, edits);
    if (c.error) {
      EXPECT_FALSE(result.image);
      EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
      continue;
    }
    ASSERT_TRUE(result.image) << result.error;
    EXPECT_EQ(result.files_retyped, c.retyped);
    EXPECT_EQ(result.volumes_emptied, c.emptied);
    const fv::FirmwareImage reread = fv::ReadFirmware(*result.image);
    ASSERT_TRUE(reread.ok()) << reread.findings.front().message;
  }
}

} // namespace

namespace {

TEST(AtomicFile, ReplacesWholeOrLeavesTheTargetAlone) {
  char dir_template[] = "/tmp/fv_atomic_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const std::string path = dir + "/image.fd";
  const fvtest::Bytes first(1000, 0x11), second(3000, 0x22);
  // WriteFileAtomically returns an error or nothing, so false means success. The second write is
  // longer than the first and must replace it whole.
  ASSERT_FALSE(fv::WriteFileAtomically(path, first));
  ASSERT_FALSE(fv::WriteFileAtomically(path, second));
  EXPECT_EQ(pe::ReadImageFile(path).bytes, second);
  // A target in a folder that does not exist: an error, and nothing written.
  EXPECT_TRUE(fv::WriteFileAtomically(dir + "/missing/image.fd", first));
  // One entry means that neither a temporary file nor the missing folder was left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
  std::filesystem::remove_all(dir);
}

} // namespace

namespace {

// A character device to offer as a target. As root, never /dev/null
// itself (a writer that replaced it would replace the machine's): a node of
// our own where one may be made, /dev/null only where it cannot be replaced.
std::string CharacterDevice(const std::string &dir) {
  const std::string node = dir + "/null";
  if (mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0)
    return node;
  // An empty string tells the caller to pass over this case: root without a node of its own gets
  // no device to offer.
  return geteuid() != 0 ? "/dev/null" : "";
}

// Only a regular file is replaced: whatever else is at the path stays what
// it was; an existing file keeps its permissions.
TEST(AtomicFile, ReplacesOnlyARegularFileAndKeepsItsMode) {
  char dir_template[] = "/tmp/fv_atomic_XXXXXX";
  const std::string dir = mkdtemp(dir_template);
  const fvtest::Bytes bytes(100, 0x33);
  struct Case {
    const char *name;
    std::function<std::string()> make; // the path
    bool replaced;
    mode_t mode; // after, when replaced
  } cases[] = {
      {"a new file", [&] { return dir + "/new.fd"; }, true, 0644},
      {"a private file",
       [&] {
         const std::string path = dir + "/private.fd";
         fv::WriteFileAtomically(path, bytes);
         // The mode is set by chmod after the write, so the umask has no part in what the test
         // expects afterwards.
         chmod(path.c_str(), 0600);
         return path;
       },
       true, 0600},
      {"a read-only file",
       [&] {
         const std::string path = dir + "/readonly.fd";
         fv::WriteFileAtomically(path, bytes);
         // An ordinary user cannot open this file for writing, so the case passes only if the new
         // bytes go to another file that then takes its place with the mode carried over.
         chmod(path.c_str(), 0444);
         return path;
       },
       true, 0444},
      {"a character device", [&] { return CharacterDevice(dir); }, false, 0},
      {"a FIFO",
       [&] {
         const std::string path = dir + "/fifo";
         // Opening a FIFO for writing normally blocks until a reader comes, so the kind of file
         // has to be found out before any such open, or the test would hang.
         mkfifo(path.c_str(), 0644);
         return path;
       },
       false, 0},
      {"a symbolic link",
       [&] {
         const std::string path = dir + "/link.fd";
         // The link points to new.fd, which the first row has already written. The write is to be
         // refused although the link leads to a regular file.
         symlink((dir + "/new.fd").c_str(), path.c_str());
         return path;
       },
       false, 0},
      {"a folder", [&] { return dir; }, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make();
    if (path.empty())
      continue; // no device node to try here
    struct stat before;
    // lstat looks at a symbolic link itself and not at its target. The contents of before count
    // only when this succeeded, which the refusal branch asserts before using them.
    const bool existed = lstat(path.c_str(), &before) == 0;
    const auto error = fv::WriteFileAtomically(path, bytes);
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    if (c.replaced) {
      EXPECT_FALSE(error) << *error;
      EXPECT_TRUE(S_ISREG(after.st_mode));
      // The mask keeps the permission, set-id and sticky bits and drops the file type, which the
      // line above has checked.
      EXPECT_EQ(after.st_mode & 07777, c.mode);
      EXPECT_EQ(pe::ReadImageFile(path).bytes, bytes);
    } else {
      ASSERT_TRUE(existed);
      ASSERT_TRUE(error);
      EXPECT_NE(error->find("not a regular file"), std::string::npos) << *error;
      // The check on its own must give the very message the write gave, so a caller can ask
      // beforehand and report the same reason.
      EXPECT_EQ(fv::CheckReplaceable(path), error);
      EXPECT_EQ(after.st_mode, before.st_mode);
      // The same inode shows that the object was left in place and not swapped for a new one of
      // the same kind.
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
  }
  // Nothing left beside the targets.
  for (const auto &entry : std::filesystem::directory_iterator(dir))
    EXPECT_NE(entry.path().filename().string()[0], '.') << entry.path();
  std::filesystem::remove_all(dir);
}

// A signal that ends the process while the bytes are written removes the
// temporary file and leaves the target as it was. The child writes 256 MiB
// of never-touched zero pages (no memory, and far more than it can write
// before the parent sees the temporary file grow and signals it).
TEST(AtomicFile, ASignalWhileWritingLeavesNoTemporaryFile) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(signal));
    char dir_template[] = "/tmp/fv_atomic_XXXXXX";
    const std::string dir = mkdtemp(dir_template);
    const std::string path = dir + "/image.fd";
    const fvtest::Bytes old(10, 0x44);
    ASSERT_FALSE(fv::WriteFileAtomically(path, old));
    constexpr std::size_t kSize = 256u << 20;
    void *zeros = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(zeros, MAP_FAILED);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      fv::WriteFileAtomically(path, std::span(static_cast<const std::uint8_t *>(zeros), kSize));
      // _exit skips the exit handlers and buffers the child inherited from the test process. A
      // child that gets this far ends normally and fails the WIFSIGNALED check below.
      _exit(0);
    }
    bool seen = false;
    // At 100 microseconds a round the sleeps add up to about two seconds, so a writer that shows
    // no temporary file cannot hold up the test for good.
    for (int i = 0; i < 20000 && !seen; ++i) {
      for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::error_code ignored;
        // A size above zero shows that writing has begun, not just that the file was created.
        // file_size returns the largest value on failure, which would also pass as above zero, so
        // the error code must be tested too.
        if (entry.path().filename().string()[0] == '.' && entry.file_size(ignored) > 0 && !ignored)
          seen = true;
      }
      if (!seen)
        usleep(100);
    }
    kill(child, signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    munmap(zeros, kSize);
    // Checked only after the child has been signalled and reaped, so a failure here leaves no
    // child process running.
    EXPECT_TRUE(seen);
    // The process has to die of the signal itself. A handler that cleaned up and then called exit
    // would hide from the parent why the process ended.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), signal);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
    EXPECT_EQ(pe::ReadImageFile(path).bytes, old);
    std::filesystem::remove_all(dir);
  }
}

} // namespace
