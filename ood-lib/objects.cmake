# The node's own named objects: synced file info and settings.
add_library(ood_lib_objects STATIC
  ${CMAKE_CURRENT_LIST_DIR}/synced_file_info_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings_object.cpp
)
target_include_directories(ood_lib_objects PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ood_lib_objects PUBLIC stack)

pin_add_tests(ood_lib_objects_tests
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/synced_file_info_object_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/settings_object_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/objects_mutation_test.cpp
  LIBS ood_lib_objects
  LABELS unit)

# Fuzz targets of the two objects' decoders (helper and switch in stack/CMakeLists.txt).
if(PIN_FUZZ)
  target_compile_options(ood_lib_objects PRIVATE -fsanitize=fuzzer-no-link)
  foreach(t synced_file_info synced_file_info_desc settings settings_body)
    stack_add_fuzzer(${t} ${CMAKE_CURRENT_LIST_DIR}/fuzz/ood_lib_fuzz.cpp ood_lib_objects)
  endforeach()
endif()
