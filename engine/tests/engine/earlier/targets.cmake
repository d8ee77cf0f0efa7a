# Copied into a temporary checkout as engine/tests/earlier/CMakeLists.txt by tree.sh; the project's
# own build never sees these programs (each is written against the one version it is built with).
set(sim_dir "${CMAKE_CURRENT_SOURCE_DIR}/../engine")

# Plays scripted histories with that version's fleet simulation and writes one device's state files.
add_executable(zz_earlier_writer writer.cpp "${sim_dir}/fleet_sim.cpp")
target_include_directories(zz_earlier_writer PRIVATE "${sim_dir}")
target_link_libraries(zz_earlier_writer PRIVATE zirozuru::flags zirozuru::facade
                                                zirozuru::test_support)

# That version's start and rule checks over a folder of state files.
add_executable(zz_earlier_reader reader.cpp)
target_link_libraries(zz_earlier_reader PRIVATE zirozuru::flags zirozuru::facade)

# Today's simulation writing the files a downgrade would meet.
add_executable(zz_today_writer today.cpp "${sim_dir}/fleet_sim.cpp")
target_include_directories(zz_today_writer PRIVATE "${sim_dir}")
target_link_libraries(zz_today_writer PRIVATE zirozuru::flags zirozuru::facade
                                              zirozuru::test_support)
