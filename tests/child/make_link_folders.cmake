# Writes DIR/sNN/f.txt for NN of 00 to 19: folders that the link tests turn into links.
foreach(n RANGE 19)
  if(n LESS 10)
    set(n "0${n}")
  endif()
  file(WRITE "${DIR}/s${n}/f.txt" "folder ${n}")
endforeach()
file(TOUCH "${STAMP}")
