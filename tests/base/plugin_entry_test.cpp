// The plug-in loaded with dlopen exactly as the engine loads it.
#include <gtest/gtest.h>

#include <cstring>

#include "host_global.h"
#include "plugin_loader.h"

namespace {

TEST(PluginEntry, DescriptionHasTheFixedValues) {
    zorvhost::PluginLoader loader;
    ASSERT_EQ(ZORV_OK, loader.load()) << loader.error();
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* d = loader.description();
    ASSERT_NE(nullptr, d);
    EXPECT_STREQ("ZORV AIFF Codec", d->name);
    EXPECT_EQ(65792u, d->version);
    EXPECT_EQ(2u, d->timeUnits);
    EXPECT_EQ(2, d->kind);
    EXPECT_EQ(232u, d->objectSize);
    EXPECT_NE(nullptr, d->open);
    EXPECT_NE(nullptr, d->close);
    EXPECT_NE(nullptr, d->read);
    EXPECT_NE(nullptr, d->setPosition);
    EXPECT_EQ(nullptr, d->getLength);
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(d);
    for (int i = 0; i < 20; i++) EXPECT_EQ(0, bytes[i]) << "node header byte " << i;
    for (int i = 56; i < 68; i++) EXPECT_EQ(0, bytes[i]) << "byte " << i;
    for (int i = 76; i < 88; i++) EXPECT_EQ(0, bytes[i]) << "byte " << i;
}

TEST(PluginEntry, CallingTwiceGivesTheSameObjectAndContents) {
    zorvhost::PluginLoader first;
    ASSERT_EQ(ZORV_OK, first.load());
    unsigned char copy[88];
    memcpy(copy, first.description(), sizeof(copy));
    zorvhost::PluginLoader second;
    ASSERT_EQ(ZORV_OK, second.load());
    EXPECT_EQ(first.description(), second.description());
    EXPECT_EQ(0, memcmp(copy, second.description(), sizeof(copy)));
}

TEST(PluginEntry, NullStateIsRefused) {
    zorvhost::PluginLoader loader;
    ASSERT_EQ(ZORV_OK, loader.load());
    const ZORV::ZORV_CODEC_DESCRIPTION_EX* d = loader.description();
    unsigned int got = 0;
    char buffer[4];
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, d->open(nullptr, 0, nullptr));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, d->read(nullptr, buffer, 4, &got));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, d->setPosition(nullptr, 0, 0, 2));
    EXPECT_EQ(ZORV_ERR_INVALID_PARAM, d->close(nullptr));
}

TEST(PluginEntry, MissingLibraryGivesFileNotFound) {
    zorvhost::PluginLoader loader;
    EXPECT_EQ(ZORV_ERR_FILE_NOTFOUND, loader.load("/nonexistent/libnothing.so"));
}

}  // namespace
