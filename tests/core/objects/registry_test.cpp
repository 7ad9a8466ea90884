// The named-object registry and the handle rules, seen through mutexes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/objects/object.hpp"
#include "qor/zu_mutex.h"
#include "qor/zu_object.h"

namespace {

// Checks how named objects are created, shared, found and released, partly through mutex handles
// and partly by calling the registry directly. Creating a name that exists for the same type
// attaches to the object and adds a reference; each release drops one, and the last one ends the
// object. Several tests compare name_server_Count() with a fixed number, so they need a registry
// without named objects at their start, and every test has to release what it creates.
TEST(Registry, SameNameAttachesAndEachDeleteDropsOneReference) {
  // Starts at a value that is not success, so the check below proves that the call wrote it.
  ZU_Status status = 99;
  ZU_Mutex_Type first = ZU_Mutex_Create_Dynamic("lock1", 0, 0, 0, 0, &status);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  // An attach ignores the creator's other arguments (here: locked).
  ZU_Mutex_Type second = ZU_Mutex_Create_Dynamic("lock1", 0, 3, 2, 0, &status);
  EXPECT_EQ(second, first);
  EXPECT_EQ(status, ZU_Status_SUCCESS);
  // The attach asked for other settings, yet the mutex is as its first creator made it.
  EXPECT_EQ(ZU_Mutex_get_State(first, &status), ZU_MUTEX_UNLOCKED);
  // Two references share one entry: the count is of names, not of handles.
  EXPECT_EQ(name_server_Count(), 1u);
  // References go 2, 1, 0. The first delete reports that one is left, the second ends the object.
  EXPECT_EQ(ZU_Mutex_Delete(first), ZU_Status_STILL_REFERENCED);
  EXPECT_EQ(ZU_Mutex_Delete(first), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_Delete(first), ZU_Status_INVALID_HANDLE);  // dead handle
  EXPECT_EQ(ZU_Mutex_Lock(first, 1, 0), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(name_server_Count(), 0u);
}

TEST(Registry, TypesKeepNamesApart) {
  void *mutex_object = nullptr, *semaphore_object = nullptr;
  ZU_Status status = 0;
  // Called directly, the registry tells a new object (CREATED) from an attach (SUCCESS); the mutex
  // call above reports SUCCESS for both.
  ASSERT_EQ(name_server_Create("lock1", ZU_Object_MUTEX, 16, 0, &mutex_object, &status),
            ZU_Status_CREATED);
  ASSERT_EQ(name_server_Create("lock1", ZU_Object_SEMAPHORE, 16, 0, &semaphore_object, &status),
            ZU_Status_CREATED);
  EXPECT_NE(mutex_object, semaphore_object);
  void *found = nullptr;
  EXPECT_EQ(name_server_Find("lock1", ZU_Object_SEMAPHORE, &found, &status), ZU_Status_SUCCESS);
  EXPECT_EQ(found, semaphore_object);
  // Releasing the mutex object leaves the semaphore entry of the same name in place, which the
  // release by name then finds.
  EXPECT_EQ(name_server_Release(mutex_object, nullptr), ZU_Status_SUCCESS);
  EXPECT_EQ(name_server_Release_Name("lock1", ZU_Object_SEMAPHORE, nullptr), ZU_Status_SUCCESS);
  // The name is gone by now. CREATED is the answer to a release by name that finds no entry;
  // nothing is created.
  EXPECT_EQ(name_server_Release_Name("lock1", ZU_Object_SEMAPHORE, nullptr), ZU_Status_CREATED);
}

TEST(Registry, NameLengthLimit) {
  // The limit is inclusive: 43 characters are accepted and 44 refused. Both strings share their
  // first 43 characters, so cutting the longer one short would yield the registered name.
  const std::string longest(ZU_OBJECT_NAME_MAX, 'n');
  const std::string too_long(ZU_OBJECT_NAME_MAX + 1, 'n');
  ZU_Status status = 0;
  ZU_Mutex_Type accepted = ZU_Mutex_Create_Dynamic(longest.c_str(), 0, 0, 0, 0, &status);
  ASSERT_NE(accepted, nullptr);
  // Any non-null value will do: the null check after the call then proves that the failed creation
  // cleared the output.
  void *object = reinterpret_cast<void *>(1);
  // The return value gives the general failure, and the status names the cause.
  EXPECT_EQ(name_server_Create(too_long.c_str(), ZU_Object_MUTEX, 8, 0, &object, &status),
            ZU_Status_NAME_SERVER_ERROR);
  EXPECT_EQ(status, ZU_Status_NAME_TOO_LONG);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(ZU_Mutex_Create_Dynamic(too_long.c_str(), 0, 0, 0, 0, &status), nullptr);
  EXPECT_EQ(status, ZU_Status_NAME_TOO_LONG);
  // A lookup refuses what creation refuses, instead of finding the object
  // named by the first 43 characters.
  EXPECT_EQ(name_server_Find(too_long.c_str(), ZU_Object_MUTEX, &object, &status),
            ZU_Status_NAME_SERVER_ERROR);
  EXPECT_EQ(status, ZU_Status_NAME_TOO_LONG);
  EXPECT_EQ(object, nullptr);
  // Only the accepted name is registered; the refused calls left no entry.
  EXPECT_EQ(name_server_Count(), 1u);
  EXPECT_EQ(ZU_Mutex_Delete(accepted), ZU_Status_SUCCESS);
}

TEST(Registry, NullAndEmptyNamesMakeAnonymousObjects) {
  ZU_Status status = 0;
  ZU_Mutex_Type a = ZU_Mutex_Create_Dynamic(nullptr, 0, 0, 0, 0, &status);
  ZU_Mutex_Type b = ZU_Mutex_Create_Dynamic("", 0, 0, 0, 0, &status);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  // Anonymous objects are live but have no entry, so the count does not include them.
  EXPECT_EQ(name_server_Count(), 0u);
  // The magic is the last word of the header, directly in front of the address handed out as the
  // handle.
  EXPECT_EQ(*(reinterpret_cast<uint32_t *>(a) - 1), ZU_Object_ANONYMOUS_MAGIC);
  EXPECT_EQ(ZU_Mutex_Delete(a), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_Delete(b), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_Delete(a), ZU_Status_INVALID_HANDLE);
  void *found = nullptr;
  EXPECT_EQ(name_server_Find("", ZU_Object_MUTEX, &found, &status), ZU_Status_NAME_SERVER_ERROR);
  EXPECT_EQ(status, ZU_Status_NAME_SERVER_ERROR);
}

TEST(Registry, HeadersEndInTheirMagicAndObjectsAreCleared) {
  void *object = nullptr;
  ZU_Status status = 0;
  ASSERT_EQ(name_server_Create("cleared", ZU_Object_TIMER, 64, 7, &object, &status),
            ZU_Status_CREATED);
  EXPECT_EQ(*(static_cast<uint32_t *>(object) - 1), ZU_Object_NAMED_MAGIC);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char *>(object)[i], 0);
  // Dirties the whole object before its release. Without this a reused block could read as zero
  // merely because nobody had written to it.
  std::memset(object, 0xAB, 64);
  EXPECT_EQ(name_server_Release(object, nullptr), ZU_Status_SUCCESS);
  // The block is reused for the next object of that type and size: cleared.
  ASSERT_EQ(name_server_Create("cleared", ZU_Object_TIMER, 64, 7, &object, &status),
            ZU_Status_CREATED);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(static_cast<unsigned char *>(object)[i], 0);
  EXPECT_EQ(name_server_Release(object, nullptr), ZU_Status_SUCCESS);
}

// Counts its calls in the object itself, which therefore has to begin with an int; the registry
// hands it out as zero. The result 77 is there to be recognised when the release passes it on.
ZU_Status counting_destructor(void *object) {
  ++*static_cast<int *>(object);
  return 77;
}

TEST(Registry, ReleaseRunsTheDestructorOnceAndReportsItsResult) {
  void *object = nullptr;
  ZU_Status status = 0;
  ASSERT_EQ(name_server_Create("d", ZU_Object_EVENT_FLAG, sizeof(int), 0, &object, &status),
            ZU_Status_CREATED);
  void *again = nullptr;
  ASSERT_EQ(name_server_Create("d", ZU_Object_EVENT_FLAG, sizeof(int), 0, &again, &status),
            ZU_Status_SUCCESS);
  // References go from 2 to 1, so the destructor must not run; the counter, still readable in the
  // live object, stays 0.
  EXPECT_EQ(name_server_Release(object, counting_destructor), ZU_Status_STILL_REFERENCED);
  EXPECT_EQ(*static_cast<int *>(object), 0);
  // The object must not be read after this last release, so the returned 77 is the evidence that
  // the destructor ran.
  EXPECT_EQ(name_server_Release(object, counting_destructor), 77u);
}

TEST(Registry, UnknownHeaderIsRefused) {
  // The pointer passed is element 4, so the words in front of it, where a header would be, lie
  // inside the array and hold zeros instead of a magic.
  alignas(16) uint32_t not_an_object[8] = {};
  EXPECT_EQ(name_server_Release(&not_an_object[4], nullptr), ZU_Status_INVALID_HANDLE);
  EXPECT_EQ(name_server_Release(nullptr, nullptr), ZU_Status_INVALID_HANDLE);
}

TEST(Registry, PrefaceLetters) {
  // Each type number is an index into the letters: 0 gives 'e', 8 gives 'v'. Number 9 has a letter
  // in one edition only, and 10 falls back to '_' in both.
  EXPECT_EQ(std::string("efmlstycv"),
            std::string({getPrefaceCharacter(0), getPrefaceCharacter(1), getPrefaceCharacter(2),
                         getPrefaceCharacter(3), getPrefaceCharacter(4), getPrefaceCharacter(5),
                         getPrefaceCharacter(6), getPrefaceCharacter(7), getPrefaceCharacter(8)}));
#if QOR_OLDER_EDITION
  EXPECT_EQ(getPrefaceCharacter(9), '_');
#else
  EXPECT_EQ(getPrefaceCharacter(9), 'p');
#endif
  EXPECT_EQ(getPrefaceCharacter(10), '_');
}

TEST(Registry, ShutdownRefusedWhileNamedObjectsRemain) {
  ZU_Status status = 0;
  ZU_Mutex_Type mutex = ZU_Mutex_Create_Dynamic("left", 0, 0, 0, 0, &status);
  ASSERT_NE(mutex, nullptr);
  // Both refusals must leave the registry and the object working, which the lock and unlock below
  // confirm.
  EXPECT_EQ(name_server_Shutdown(), ZU_Status_NAME_SERVER_ERROR);
  EXPECT_EQ(port_Destroy(), port_Status_ERROR);
  EXPECT_EQ(ZU_Mutex_Lock(mutex, 1, 0), ZU_Status_SUCCESS);  // still usable
  EXPECT_EQ(ZU_Mutex_Unlock(mutex), ZU_Status_SUCCESS);
  EXPECT_EQ(ZU_Mutex_Delete(mutex), ZU_Status_SUCCESS);
  EXPECT_EQ(port_Configure(), port_Status_SUCCESS);  // the registry is still there
  EXPECT_EQ(name_server_Initialize(0), ZU_Status_SUCCESS);
}

}  // namespace
