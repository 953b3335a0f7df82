/*
 * Writes small images through PNGWriter and checks what is on disk afterwards, both when the write
 * succeeds and when it fails. Successful files are read back with libpng's own reader, so the
 * writer is not judged by its own code. The failure tests provoke one cause each and compare the
 * error code: 1 for an image that cannot be formed, 2 for a file that cannot be opened, 3 for a
 * failed encode and 4 for a failed rename. Many tests also list the folder, because a temporary
 * file next to the target must be gone and an older target must survive a failure.
 */
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/PNGWriter.hpp"
#include "support/Error.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

// The defaults are values that a real colour image does not have, so a field that decode did not
// reach fails its check.
struct Decoded {
    std::uint32_t width = 0, height = 0;
    int colorType = -1, bitDepth = 0;
    bool hasSRGB = false;
    std::vector<std::uint8_t> rgb;
};

// Reads a PNG with libpng's own reader, without any transformation.
bool decode(const fs::path& path, Decoded& out) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given above, libpng reports an error by jumping back to this point,
    // where setjmp then returns nonzero. The reader and the file are released here, and the caller
    // sees false for a damaged PNG.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        std::fclose(file);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    out.width = png_get_image_width(png, info);
    out.height = png_get_image_height(png, info);
    out.colorType = png_get_color_type(png, info);
    out.bitDepth = png_get_bit_depth(png, info);
    out.hasSRGB = png_get_valid(png, info, PNG_INFO_sRGB) != 0;
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    // The buffer belongs to the caller's struct, so a jump out of png_read_row skips no destructor
    // in this function. Rows are packed without gaps: the 3 x 2 RGB image has 9 bytes a row and 18
    // in all.
    out.rgb.assign(rowBytes * out.height, 0);
    for (std::uint32_t y = 0; y < out.height; ++y) png_read_row(png, out.rgb.data() + y * rowBytes, nullptr);
    // Reading on to the end makes a file that breaks off after the pixel data fail as well.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

// The names in a folder, sorted.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives no fixed order, so the comparisons with a list need the sort.
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened gives an empty string, so the comparisons with "older" and "keep
// me" also fail when the file is gone.
std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PNGWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process number and the test's name keep parallel runs and other tests out of this
        // folder, which matters because several tests compare its full list of entries.
        dir_ = fs::temp_directory_path() / ("qm-pngwriter-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // A crashed run with the same process number may have left files behind.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        // Both calls below report through this error code, so a folder that cannot be changed or
        // removed does not make TearDown throw.
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

// A 3 x 2 image: every channel distinct, alpha bytes all 0.
std::vector<std::uint8_t> pattern() {
    // Pixel i is (10 + 40i, 255 - 30i, 7i, 0). The last one, i = 5, is (210, 105, 35, 0), so no
    // value leaves the range of a byte. The zero alpha would show up if the writer multiplied by
    // it or stored it.
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 6; ++i) {
        rgba.insert(rgba.end(),
                    {std::uint8_t(10 + 40 * i), std::uint8_t(255 - 30 * i), std::uint8_t(7 * i), 0});
    }
    return rgba;
}

// Returns 0 when nothing is thrown, so a write that succeeds by mistake fails the comparison with
// a nonzero code. Exceptions of other types pass through and fail the test.
int errorCode(const std::function<void()>& write) {
    try {
        write();
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), "PNGWriter");
        return error.code();
    }
    return 0;
}

TEST_F(PNGWriterTest, RoundTripIsOpaqueSRGBWithThePixelsUnchanged) {
    // Neither "deep" nor "er" exists yet, so the writer has to create both folders.
    const fs::path target = dir_ / "deep" / "er" / "image.png";
    const auto rgba = pattern();
    PNGWriter::write(rgba, 3, 2, target);

    Decoded png;
    ASSERT_TRUE(decode(target, png));
    EXPECT_EQ(png.width, 3u);
    EXPECT_EQ(png.height, 2u);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB); // the alpha byte is padding, not a channel
    EXPECT_EQ(png.bitDepth, 8);
    EXPECT_TRUE(png.hasSRGB);
    // Fatal because the loop below indexes up to byte 17.
    ASSERT_EQ(png.rgb.size(), 18u);
    for (std::size_t p = 0; p < 6; ++p) {
        // The file has three bytes a pixel and the input four, so green of pixel 4 is byte 13 in
        // one and byte 17 in the other.
        for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ(png.rgb[p * 3 + c], rgba[p * 4 + c]) << p << "," << c;
    }
    // Nothing but the image is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(PNGWriterTest, ReplacesAnOlderFile) {
    const fs::path target = dir_ / "hall.png";
    { std::ofstream(target) << "older"; }
    std::vector<std::uint8_t> grey(4 * 4 * 4, 128);
    PNGWriter::write(grey, 4, 4, target);
    Decoded png;
    ASSERT_TRUE(decode(target, png));
    EXPECT_EQ(png.width, 4u);
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"hall.png"});
}

TEST(PNGWriterNames, TemporaryNameBesideTheTarget) {
    const std::string pid = std::to_string(::getpid());
    // The name is a dot, the stem, the process number, the random part and ".tmp.png", in the
    // target's own folder. Only the last extension is cut: "a.b.png" keeps "a.b", and a name
    // without one keeps all of it.
    EXPECT_EQ(PNGWriter::temporaryPath("/out/hall.png", "k3x9"),
              fs::path("/out/.hall." + pid + ".k3x9.tmp.png"));
    EXPECT_EQ(PNGWriter::temporaryPath("/out/a.b.png", "q"), fs::path("/out/.a.b." + pid + ".q.tmp.png"));
    EXPECT_EQ(PNGWriter::temporaryPath("/out/noext", "q"), fs::path("/out/.noext." + pid + ".q.tmp.png"));
    EXPECT_EQ(PNGWriter::temporaryPath("x.png", "q"), fs::path(".x." + pid + ".q.tmp.png"));
    // The names read back: the stem and the process that made them; other names are none.
    const auto parsed =
        PNGWriter::parseTemporaryName(PNGWriter::temporaryPath("/out/a.b.png", "q").filename().string());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->stem, "a.b");
    EXPECT_EQ(parsed->pid, long(::getpid()));
    // In turn these have no leading dot, no process number and random part, one of the two
    // missing, a process number that is not a number, and an empty stem.
    for (const char* other : {"a.png", ".a.tmp.png", ".a.12.tmp.png", ".a.x1.q.tmp.png", "..1.q.tmp.png"})
        EXPECT_FALSE(PNGWriter::parseTemporaryName(other)) << other;
    const std::string part = PNGWriter::randomNamePart();
    EXPECT_EQ(part.size(), 8u);
    EXPECT_EQ(part.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    // Two draws must differ. With 36 characters in 8 places a chance match is about one in 2.8
    // million million.
    EXPECT_NE(part, PNGWriter::randomNamePart());
    // A long name is shortened, never inside a character, so that the temporary name fits the file system.
    const std::string aAcute = "\xc3\xa1"; // two bytes
    std::string accented;
    for (int i = 0; i < 126; ++i) accented += aAcute;
    // The stems have 251 and 252 bytes, so the process number and the random part cannot be added
    // within 255 bytes unless the stem is cut.
    for (const std::string& stem : {std::string(251, 'a'), accented}) {
        const fs::path temporary = PNGWriter::temporaryPath("/out/" + stem + ".png", part);
        const std::string name = temporary.filename().string();
        EXPECT_LE(name.size(), 255u);
        // The lower bound stops the stem from being cut far more than the limit demands.
        EXPECT_GE(name.size(), 250u);
        EXPECT_EQ(temporary.parent_path(), fs::path("/out"));
        // The first character is the leading dot, so the search starts at 1 and finds the dot
        // behind the stem. Subtracting 1 leaves the number of stem bytes that were kept. This
        // works because neither stem contains a dot.
        const std::size_t kept = name.find('.', 1) - 1;
        EXPECT_EQ(name.substr(1, kept), stem.substr(0, kept));
        // Each character of the accented stem takes two bytes, so an odd count would mean one was
        // split. For the plain stem the divisor 1 accepts every length.
        EXPECT_EQ(kept % (stem == accented ? 2 : 1), 0u) << "no half character";
    }
}

TEST_F(PNGWriterTest, AFailedRenameLeavesTheTargetUntouched) {
    // A folder at the target path cannot be replaced by a file.
    const fs::path target = dir_ / "taken.png";
    fs::create_directories(target);
    { std::ofstream(target / "older.txt") << "older"; }
    try {
        PNGWriter::write(pattern(), 3, 2, target);
        // Without this line a write that succeeds would skip the handler and all the checks in it.
        FAIL() << "the write succeeded";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), "PNGWriter");
        EXPECT_EQ(error.code(), 4);
        // Only the start is compared, since the system's own reason follows the colon.
        EXPECT_EQ(std::string(error.what())
                      .rfind("could not move the PNG into place at " + target.string() + ": ", 0),
                  0u)
            << error.what();
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(readAll(target / "older.txt"), "older");
    EXPECT_EQ(entries(dir_), std::vector<std::string>{"taken.png"}) << "the temporary file is removed";
}

TEST_F(PNGWriterTest, AnUnwritableFolderFailsToOpenAndKeepsTheOlderFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the superuser";
    const fs::path target = dir_ / "locked" / "hall.png";
    fs::create_directories(target.parent_path());
    { std::ofstream(target) << "older"; }
    // Read and execute without write: the older file can still be listed and read, but no new file
    // can be created beside it.
    fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(errorCode([&] { PNGWriter::write(pattern(), 3, 2, target); }), 2);
    // Write permission has to come back before TearDown, because deleting a file needs it on the
    // folder that holds the file.
    fs::permissions(target.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(readAll(target), "older");
}

TEST_F(PNGWriterTest, PlantedLinksAndPipesAtTheTemporaryNameAreNeverOpened) {
    // What sits at the first name tried: a hard link to another file, then a pipe without a reader.
    const fs::path target = dir_ / "hall.png";
    const fs::path victim = dir_ / "victim.txt";
    { std::ofstream(victim) << "keep me"; }
    // Builds a name source that hands out the parts in order and then repeats the last one.
    // names({"planted", "fresh1"}) gives "planted" on the first call and "fresh1" on each later
    // one; the list must not be empty. The lambda is mutable because it counts its own calls.
    const auto names = [](std::vector<std::string> parts) {
        return [parts, next = std::size_t(0)]() mutable { return parts[std::min(next++, parts.size() - 1)]; };
    };
    // A hard link is the same file under a second name, so opening it for writing would change
    // victim.txt too. The writer must pass over it and take "fresh1".
    fs::create_hard_link(victim, PNGWriter::temporaryPath(target, "planted"));
    PNGWriter::write(pattern(), 3, 2, target, names({"planted", "fresh1"}));
    EXPECT_EQ(readAll(victim), "keep me");
    Decoded png;
    EXPECT_TRUE(decode(target, png));

    fs::remove(PNGWriter::temporaryPath(target, "planted"));
    // Opening a pipe for writing can block until a reader comes, so a writer that opened it might
    // hang here.
    ASSERT_EQ(::mkfifo(PNGWriter::temporaryPath(target, "pipe").c_str(), 0600), 0);
    PNGWriter::write(pattern(), 3, 2, target, names({"pipe", "fresh2"}));
    // The pipe must still be there: a name that is taken is left alone, neither removed nor
    // replaced.
    EXPECT_TRUE(fs::is_fifo(PNGWriter::temporaryPath(target, "pipe")));
    EXPECT_TRUE(decode(target, png));
    fs::remove(PNGWriter::temporaryPath(target, "pipe"));
    EXPECT_EQ(entries(dir_), (std::vector<std::string>{"hall.png", "victim.txt"}));

    // When every name is taken the write fails to open, and the older file stays.
    fs::create_directories(PNGWriter::temporaryPath(target, "taken"));
    // This source gives "taken" on every call, so the writer must give up after a limited number
    // of tries. The target still holds the image from the write before.
    EXPECT_EQ(errorCode([&] { PNGWriter::write(pattern(), 3, 2, target, names({"taken"})); }), 2);
    EXPECT_TRUE(decode(target, png));
}

TEST_F(PNGWriterTest, NamesOfUpTo255BytesAreWritten) {
    for (const std::size_t length : {245u, 250u, 255u}) {
        // The four characters of ".png" are part of the length, so the last name has 251 letters
        // and exactly 255 bytes. All three lengths leave too little room for the additions of the
        // temporary name.
        const fs::path target = dir_ / (std::string(length - 4, 'n') + ".png");
        PNGWriter::write(pattern(), 3, 2, target);
        Decoded png;
        EXPECT_TRUE(decode(target, png)) << length;
        // Removing the target each time means the final check sees an empty folder unless a
        // temporary file was left behind.
        fs::remove(target);
    }
    EXPECT_TRUE(entries(dir_).empty());
}

TEST_F(PNGWriterTest, AFullDiskFailsTheEncodeAndLeavesNoTemporaryFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs the superuser";
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    { std::ofstream(small / "hall.png") << "older"; }
    // Noise does not compress: 256 x 256 pixels need about 192 KiB.
    std::vector<std::uint8_t> noise(256 * 256 * 4);
    std::uint32_t x = 12345;
    // A linear generator with a fixed start gives the same bytes in each run; its overflow is
    // plain unsigned wrapping. The top eight bits are taken because the low bits repeat after a
    // short period and would compress.
    for (std::uint8_t& b : noise) b = std::uint8_t((x = x * 1664525u + 1013904223u) >> 24);
    const int code = errorCode([&] { PNGWriter::write(noise, 256, 256, small / "hall.png"); });
    // The state is collected before the unmount, since the files vanish from view with it. The
    // checks come after, so the mount is gone whatever they find.
    const std::vector<std::string> left = entries(small);
    const std::string older = readAll(small / "hall.png");
    ::umount2(small.c_str(), MNT_DETACH);
    EXPECT_EQ(code, 3);
    EXPECT_EQ(left, std::vector<std::string>{"hall.png"});
    EXPECT_EQ(older, "older");
}

TEST_F(PNGWriterTest, ImagesThatCannotBeFormedAreRefusedBeforeAnythingIsWritten) {
    const fs::path target = dir_ / "new" / "bad.png";
    const auto rgba = pattern();
    // The buffer has 3 x 2 x 4 = 24 bytes, while 3 x 3 pixels need 36.
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, 3, 3, target); }), 1);
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, 0, 2, target); }), 1);
    EXPECT_EQ(errorCode([&] { PNGWriter::write({}, 0, 0, target); }), 1);
    // A negative height must be refused by its sign, before it is turned into an unsigned size.
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, 6, -1, target); }), 1);
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, std::int64_t(1) << 40, 1, target); }), 1);
    // Here the byte count is (2^62 + 6) x 4 = 2^64 + 24, which wraps to 24 in 64 bits and would
    // match the buffer exactly. The size check has to catch the overflow and not just compare the
    // product.
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, 1, (std::int64_t(1) << 62) + 6, target); }), 1);
    try {
        PNGWriter::write(rgba, 3, 3, target);
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "could not create CGImage");
    }
    // Even the folder "new" is missing, so the refusal comes before any folder is created.
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(PNGWriterTest, AFolderThatCannotBeCreatedIsTheFileSystemsError) {
    { std::ofstream(dir_ / "file") << "x"; }
    // "file" is a regular file and cannot hold a folder. This error keeps its own type and is not
    // turned into a PlatformError, so errorCode would not catch it.
    EXPECT_THROW(PNGWriter::write(pattern(), 3, 2, dir_ / "file" / "sub" / "a.png"), fs::filesystem_error);
}

} // namespace
} // namespace qm
