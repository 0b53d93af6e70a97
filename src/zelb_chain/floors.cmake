# Mining's floors on the link lines, at configure time: a target of the L2 or
# the wallet reaches, directly or through what it links, only the transaction
# model of mining (zelb_chain_mining_tx) and the floors below it that the
# model links (the name registry, under the multi-signature name rule, and
# the registries), no floor above it. A target that does stops the
# configure. The includes are checked by floors_test.py.

# <out>: what link entry <lib> of <owner> names, generator expressions
# taken off: $<LINK_ONLY:x> (a static library's private link),
# $<BUILD_INTERFACE:x> and $<BUILD_LOCAL_INTERFACE:x> name x; a condition
# $<$<...>:x> names x as if it held (the walk may only see too much);
# $<INSTALL_INTERFACE:x> names nothing in this build. Any other generator
# expression stops the configure: a link the walk cannot read is a floor it
# cannot check.
function(zelb_chain_link_entry owner lib out)
  set(entry "${lib}")
  while(entry MATCHES "^\\$<")
    if(entry MATCHES "^\\$<(LINK_ONLY|BUILD_INTERFACE|BUILD_LOCAL_INTERFACE):(.*)>$")
      set(entry "${CMAKE_MATCH_2}")
    elseif(entry MATCHES "^\\$<INSTALL_INTERFACE:.*>$")
      set(entry "")
    elseif(entry MATCHES "^\\$<\\$<[^<>]*>:(.*)>$")
      set(entry "${CMAKE_MATCH_1}")
    else()
      message(FATAL_ERROR "${owner} links ${lib}, which the mining floors check cannot resolve; "
                          "teach zelb_chain_link_entry in ${CMAKE_CURRENT_FUNCTION_LIST_FILE} to read it")
    endif()
  endwhile()
  set(${out} "${entry}" PARENT_SCOPE)
endfunction()

# <out>: the first target of mining above the transaction model that
# <target> links, directly or through what it links (its own and its
# dependencies' LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES); empty: none.
function(zelb_chain_reaches target out)
  set(allowed zelb_chain_mining_tx zelb_chain_mining_name
    zelb_chain_mining_snapshot zelb_chain_mining_cache zelb_chain_mining_task zelb_chain_mining_restart)
  set(seen ${target})
  set(todo ${target})
  while(todo)
    list(POP_FRONT todo t)
    set(libs)
    foreach(property IN ITEMS LINK_LIBRARIES INTERFACE_LINK_LIBRARIES)
      get_target_property(some ${t} ${property})
      if(some)
        list(APPEND libs ${some})
      endif()
    endforeach()
    foreach(entry IN LISTS libs)
      zelb_chain_link_entry(${t} "${entry}" lib)
      if(lib STREQUAL "")
        continue()
      endif()
      if(lib MATCHES "^zelb_chain_mining" AND NOT lib IN_LIST allowed)
        set(${out} ${lib} PARENT_SCOPE)
        return()
      endif()
      if(TARGET ${lib} AND NOT lib IN_LIST seen)
        get_target_property(imported ${lib} IMPORTED)
        if(NOT imported)
          list(APPEND seen ${lib})
          list(APPEND todo ${lib})
        endif()
      endif()
    endforeach()
  endwhile()
  set(${out} "" PARENT_SCOPE)
endfunction()

function(zelb_check_chain_floors)
  foreach(dir IN ITEMS src/zelb_l2 src/zelbwallet)
    zelb_targets_under(${PROJECT_SOURCE_DIR}/${dir} targets)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "UTILITY" OR type STREQUAL "INTERFACE_LIBRARY")
        continue()
      endif()
      zelb_chain_reaches(${t} reaches)
      if(reaches)
        message(FATAL_ERROR "${t} reaches ${reaches}; of mining it links only zelb_chain_mining_tx and the floors below it")
      endif()
    endforeach()
  endforeach()
endfunction()
