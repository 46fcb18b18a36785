# Writes DIR as a copy of the small files of SOURCE with a 3.5 MB file beside them: data
# large enough for the packer to cut into several frames, whose files all go into a
# reused tree's record.
file(COPY "${SOURCE}/" DESTINATION "${DIR}")
string(REPEAT "framed " 500000 content)
file(WRITE "${DIR}/big.txt" "${content}")
file(TOUCH "${STAMP}")
