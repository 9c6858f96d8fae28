# Completion, named locks and the memory cache: the parts of ood-lib that need no object stack.
add_library(ood_lib_locks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/future_helper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object_locker.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/mem_cache.cpp
)
target_include_directories(ood_lib_locks PUBLIC ${PROJECT_SOURCE_DIR})
# The cache only uses ObjId's inline hash and comparison, so no link to the stack library.
target_link_libraries(ood_lib_locks PUBLIC logger asio_impl)

pin_add_tests(ood_lib_locks_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/future_helper_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/object_locker_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store/mem_cache_test.cpp
  LIBS ood_lib_locks
  LABELS unit)
