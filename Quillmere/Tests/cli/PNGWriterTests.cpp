#include <csetjmp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <png.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/PNGWriter.hpp"
#include "support/Error.hpp"

namespace qm {
namespace {

namespace fs = std::filesystem;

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
    out.rgb.assign(rowBytes * out.height, 0);
    for (std::uint32_t y = 0; y < out.height; ++y) png_read_row(png, out.rgb.data() + y * rowBytes, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return true;
}

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class PNGWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("qm-pngwriter-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

// A 3 x 2 image: every channel distinct, alpha bytes all 0.
std::vector<std::uint8_t> pattern() {
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 6; ++i) {
        rgba.insert(rgba.end(),
                    {std::uint8_t(10 + 40 * i), std::uint8_t(255 - 30 * i), std::uint8_t(7 * i), 0});
    }
    return rgba;
}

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
    ASSERT_EQ(png.rgb.size(), 18u);
    for (std::size_t p = 0; p < 6; ++p) {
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
    EXPECT_FALSE(fs::exists(PNGWriter::temporaryPath(target)));
}

TEST(PNGWriterNames, TemporaryNameBesideTheTarget) {
    const std::string pid = std::to_string(::getpid());
    EXPECT_EQ(PNGWriter::temporaryPath("/out/hall.png"), fs::path("/out/.hall." + pid + ".tmp.png"));
    EXPECT_EQ(PNGWriter::temporaryPath("/out/a.b.png"), fs::path("/out/.a.b." + pid + ".tmp.png"));
    EXPECT_EQ(PNGWriter::temporaryPath("/out/noext"), fs::path("/out/.noext." + pid + ".tmp.png"));
    EXPECT_EQ(PNGWriter::temporaryPath("x.png"), fs::path(".x." + pid + ".tmp.png"));
}

TEST_F(PNGWriterTest, AFailedRenameLeavesTheTargetUntouched) {
    // A folder at the target path cannot be replaced by a file.
    const fs::path target = dir_ / "taken.png";
    fs::create_directories(target);
    { std::ofstream(target / "older.txt") << "older"; }
    try {
        PNGWriter::write(pattern(), 3, 2, target);
        FAIL() << "the write succeeded";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.domain(), "PNGWriter");
        EXPECT_EQ(error.code(), 4);
        EXPECT_EQ(std::string(error.what())
                      .rfind("could not move the PNG into place at " + target.string() + ": ", 0),
                  0u)
            << error.what();
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(readAll(target / "older.txt"), "older");
    // The finished image stays under its temporary name.
    Decoded png;
    EXPECT_TRUE(decode(PNGWriter::temporaryPath(target), png));
}

TEST_F(PNGWriterTest, AnUnwritableFolderFailsToOpenAndKeepsTheOlderFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "folder permissions do not bind the superuser";
    const fs::path target = dir_ / "locked" / "hall.png";
    fs::create_directories(target.parent_path());
    { std::ofstream(target) << "older"; }
    fs::permissions(target.parent_path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(errorCode([&] { PNGWriter::write(pattern(), 3, 2, target); }), 2);
    fs::permissions(target.parent_path(), fs::perms::owner_all);
    EXPECT_EQ(readAll(target), "older");
}

TEST_F(PNGWriterTest, ATemporaryPathThatCannotBeOpenedKeepsTheOlderFile) {
    const fs::path target = dir_ / "hall.png";
    { std::ofstream(target) << "older"; }
    fs::create_directories(PNGWriter::temporaryPath(target));
    try {
        PNGWriter::write(pattern(), 3, 2, target);
        FAIL() << "the write succeeded";
    } catch (const PlatformError& error) {
        EXPECT_EQ(error.code(), 2);
        EXPECT_EQ(std::string(error.what()),
                  "could not open " + PNGWriter::temporaryPath(target).string() + " for writing");
    }
    EXPECT_EQ(readAll(target), "older");
}

TEST_F(PNGWriterTest, ImagesThatCannotBeFormedAreRefusedBeforeAnythingIsWritten) {
    const fs::path target = dir_ / "new" / "bad.png";
    const auto rgba = pattern();
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, 3, 3, target); }), 1);
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, 0, 2, target); }), 1);
    EXPECT_EQ(errorCode([&] { PNGWriter::write({}, 0, 0, target); }), 1);
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, 6, -1, target); }), 1);
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, std::int64_t(1) << 40, 1, target); }), 1);
    EXPECT_EQ(errorCode([&] { PNGWriter::write(rgba, 1, (std::int64_t(1) << 62) + 6, target); }), 1);
    try {
        PNGWriter::write(rgba, 3, 3, target);
    } catch (const PlatformError& error) {
        EXPECT_STREQ(error.what(), "could not create CGImage");
    }
    EXPECT_FALSE(fs::exists(target.parent_path()));
}

TEST_F(PNGWriterTest, AFolderThatCannotBeCreatedIsTheFileSystemsError) {
    { std::ofstream(dir_ / "file") << "x"; }
    EXPECT_THROW(PNGWriter::write(pattern(), 3, 2, dir_ / "file" / "sub" / "a.png"), fs::filesystem_error);
}

} // namespace
} // namespace qm
