# Writes DIR/many/dNN/fMM.txt, 50 directories of 40 small files each: enough entries that
# extracting them takes a while under Wine, spread over directories as real trees are.
foreach(d RANGE 49)
  foreach(f RANGE 39)
    string(REPEAT "${d}.${f} " 64 content)
    file(WRITE "${DIR}/many/d${d}/f${f}.txt" "${content}")
  endforeach()
endforeach()
file(TOUCH "${STAMP}")
