import re

n = 600000
nums = []
i = 0
while i < n:
    nums.append(i)
    i = i + 1
text = " ".join(str(x) for x in nums)
parts = text.split(" ")
joined = ",".join(parts)
replaced = re.sub("1", "one", joined)
print(len(text), len(parts), len(joined), len(replaced))
