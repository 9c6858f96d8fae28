# Key-value stores over the object stack's named-object store, and the settings loaded from it.
add_library(ood_lib_stores STATIC
  ${CMAKE_CURRENT_LIST_DIR}/store/noc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/store/object_store.cpp
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
)
target_include_directories(ood_lib_stores PUBLIC ${PROJECT_SOURCE_DIR})
target_link_libraries(ood_lib_stores PUBLIC ood_lib_objects ood_lib_locks stack_client asio_impl)
