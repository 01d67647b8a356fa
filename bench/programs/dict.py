n = 900000
d = {}
i = 0
while i < n:
    d[i] = i * 2
    i = i + 1
total = 0
i = 0
while i < n:
    total = total + d[i]
    i = i + 1
print(total)
