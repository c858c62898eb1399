// The reader on its own, against the memory host: what it finds and the
// faults it returns, without a run that ends.
#include <gtest/gtest.h>

#include <string>

#include "archive/tar_reader.h"
#include "tests/fake_platform.h"
#include "tests/tar_builder.h"

namespace {

using namespace test_tar;

archive::tar_reader reader;

void open_reader(const std::string& archive) {
    fake::reset().archive = archive;
    platform::open_result opened;
    platform::stream* stream = platform::open_archive("a.tar", &opened);
    ASSERT_EQ(opened, platform::open_result::opened);
    archive::start_reading(reader, stream);
}

archive::header_result next(archive::fault& error) {
    error = archive::fault::none;
    return archive::read_entry_header(reader, &error);
}

TEST(Reader, FaultsComeBackAsValues) {
    archive::fault error;
    // Data cut short: the entry is found, its data is truncated.
    open_reader(file("f", std::string(600, 'x')).substr(0, 1000));
    ASSERT_EQ(next(error), archive::header_result::found);
    EXPECT_EQ(std::string(reader.entry.name), "f");
    EXPECT_EQ(archive::skip_data_blocks(reader.archive, reader.entry.data_size),
              archive::fault::truncated);

    // A read that fails where a header should be.
    open_reader(file("f") + file("g"));
    fake::current().read_error_at = 600;
    ASSERT_EQ(next(error), archive::header_result::found);
    EXPECT_EQ(next(error), archive::header_result::failed);
    EXPECT_EQ(error, archive::fault::read_error);

    // An extended header whose data is cut short.
    open_reader(pax(record("path", std::string(700, 'p'))).substr(0, 1024));
    EXPECT_EQ(next(error), archive::header_result::failed);
    EXPECT_EQ(error, archive::fault::truncated);

    // No tar: the first block that is not zero.
    open_reader(std::string(1024, '\0') + std::string(512, 'z'));
    EXPECT_EQ(next(error), archive::header_result::failed);
    EXPECT_EQ(error, archive::fault::not_tar);
    // Nothing was written by any of it.
    EXPECT_TRUE(fake::current().output.empty());
}

TEST(Reader, TheEndMarkerLetsOnlyAWritersHeaderOn) {
    archive::fault error;
    fields hand_made;
    hand_made.checksum = sum::wrong;
    open_reader(file("a") + end + file("b") + end + file("c", "", hand_made) + file("d"));
    for (const char* name : {"a", "b"}) {
        ASSERT_EQ(next(error), archive::header_result::found) << name;
        EXPECT_EQ(std::string(reader.entry.name), name);
    }
    EXPECT_EQ(next(error), archive::header_result::end_of_archive);
}

}  // namespace
