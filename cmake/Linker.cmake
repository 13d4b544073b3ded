# Links with mold, else lld, when the compiler can use one: the test build
# links dozens of programs from large debug objects, and GNU ld spends
# minutes on them. Without either the compiler's default linker is used.
option(CORVANE_FAST_LINKER "Link with mold or lld when available" ON)
if(CORVANE_FAST_LINKER)
  include(CheckLinkerFlag)
  foreach(linker mold lld)
    string(TOUPPER ${linker} upper)
    check_linker_flag(CXX "-fuse-ld=${linker}" CORVANE_HAVE_${upper})
    if(CORVANE_HAVE_${upper})
      add_link_options(-fuse-ld=${linker})
      message(STATUS "Linker: ${linker}")
      break()
    endif()
  endforeach()
endif()
