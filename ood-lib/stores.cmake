# Key-value stores over the object stack's named-object store, and the settings loaded from it.
add_library(ood_lib_stores STATIC
  ${CMAKE_CURRENT_LIST_DIR}/store/noc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/object_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
)
target_include_directories(ood_lib_stores PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ood_lib_stores PUBLIC ood_lib_objects ood_lib_locks stack_client asio_impl)

# The store and settings tests run against a stack-sim process of their own.
pin_add_tests(ood_lib_stores_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/store/object_store_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/store/noc_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_test.cpp
  LIBS ood_lib_stores logger
  LABELS unit)
target_compile_definitions(ood_lib_stores_tests PRIVATE STACK_SIM_BINARY="$<TARGET_FILE:stack-sim>")
add_dependencies(ood_lib_stores_tests stack-sim)
