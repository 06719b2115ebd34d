# 10,000 bytes of output.
head -c 10000 /dev/zero | tr '\0' x
