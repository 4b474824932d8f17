#!/usr/bin/python3
"""Builds small BERT models with random weights for the encoder's tests.

The model is written in the model hub's cache layout (blobs named by their
SHA-256, snapshot files as relative symbolic links, refs/main), with the
tensor names of real checkpoints. The small kinds (sentence, cross) have a
vocabulary whose special tokens sit at unusual ids; the default-shape kinds
(minilm, minilm-cross) have the real checkpoints' shapes and a vocabulary
of the real one's size that keeps common English words whole, so that a
text costs them about the tokens it costs the real models. For the texts given in a JSON file it writes reference
outputs computed independently of the C++ runtime: a plain Python WordPiece
tokenizer and a float64 NumPy forward pass, one text at a time, unpadded.

Usage:
  make_fixture.py --out DIR --kind sentence|cross|minilm|minilm-cross [--texts FILE]
                  [--seed N] [--repo ORG/NAME] [--revision SHA]

Writes DIR/hub/models--ORG--NAME/... and, when texts are given,
DIR/reference.json.
"""

import argparse
import hashlib
import json
import math
import os
import struct
import sys
import unicodedata

import numpy as np

# ---------------------------------------------------------------- vocabulary

SPECIAL_IDS = {"[PAD]": 5, "[SEP]": 9, "[UNK]": 17, "[CLS]": 23, "[MASK]": 31}

WORDS = [
    "the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "hello",
    "world", "un", "##want", "##ed", "runn", "##ing", "cafe", "naive", "ca",
    "va", "istanbul", "resume", "zero", "width", "nul", "byte", "tab", "and",
    "new", "##line", "a", "b", "is", "it", "this", "query", "document",
    "about", "cats", "rain", "##y", "day", "日", "本", "語", "中", "文", "の",
    "##テ", "##キ", "##ス", "##ト", "テ", "¿", "。", "、", "「", "」", "—",
]

# Whole words of the benchmark's sentences, so that they tokenize as a real
# vocabulary would split them (about one piece per word).
BENCH_WORDS = [
    "cat", "user", "my", "team", "server", "note", "remembers", "prefers",
    "asked", "fixed", "scheduled", "meeting", "on", "friday", "dark", "mode",
    "bug", "in", "parser", "lunch", "with", "sam", "quarterly", "report",
]


def build_vocab(size):
    letters = [chr(c) for c in range(ord("a"), ord("z") + 1)]
    digits = [str(d) for d in range(10)]
    punct = [chr(c) for c in range(33, 127) if not chr(c).isalnum()]
    pieces = WORDS + letters + ["##" + c for c in letters] + digits + ["##" + d for d in digits] + punct
    vocab = [None] * max(size, len(pieces) + len(SPECIAL_IDS) + 40)
    for token, idx in SPECIAL_IDS.items():
        vocab[idx] = token
    it = iter(dict.fromkeys(pieces))
    filler = 0
    for i in range(len(vocab)):
        if vocab[i] is not None:
            continue
        token = next(it, None)
        if token is None:
            token = "[unused%d]" % filler
            filler += 1
        vocab[i] = token
    return vocab


# Common English words for the vocabulary of the default-shape models, written
# out here so that the fixture depends on nothing outside this file. Their
# plural, past and -ing forms are derived below.
COMMON_WORDS = """
a ability able about above absence absent absolutely abstract abstraction academic accept access
accident according account accurate achieve acquire across act action active activity actor actual
actually adapt add adding addition address adequate adjacent adjust admin administration
administrator admission admit adopt adult advance advantage adventure advice advise affair affect
afford afraid after afternoon afterwards again against age agency agenda agent agents aggregate ago
agree agreement ahead aid aim air airport alarm album alcohol alert algorithm algorithms alike alive
all allergies allergy alliance allocate allocation allow almost alone along already alright also
alter alternative although always am amazing ambiguous ambition american amid among amongst amount
an analogous analysis ancient and anger angle angry animal anniversary announce annoy annual
annually another answer anxiety any anybody anymore anyone anything anyway anywhere apart apartment
apologize app apparent apparently appeal appear appearance appetite apple application apply
appointment appointments appreciate approach appropriate approve approximate april arbitrary
architecture archive are area argue arise arisen arm army arose around arrange arrangement array
arrest arrival arrive art article artist as aside ask asked asleep aspect assembly assess asset
assign assignment assist assistance assistant assistants associated association associative assume
assumption at ate atmosphere attach attack attempt attend attention attitude attorney attract
attribute audience audit august authentic author authority automatic automatically autumn auxiliary
available avenue average avoid award aware away awful baby back background backup bad bag balance
ball ban banana band bandwidth bank bar bare barrier base baseline basic basically basis basket
batch bathroom battery battle be beach bean bear beat beautiful beauty became because become bed
bedroom bee beef been beer before beg began begin beginning begun behave behavior behaviour behind
being belief believe belong below bend beneath benefit bent berry beside besides best bet better
between beyond bias bicycle big bike bill billion binary bind bird birth birthday bit bite bits
bitten black blade blame blank blanket bless block blood blow blue board boat body boil bond bone
bonus book booking books boolean border born borrow boss both bother bottle bottom bought bounce
bound boundary bow bowl box boy brain branch brand bread break breakfast breath breathe bred breed
brick bridge brief bright bring broad broke broken brother brought brown browser brush bucket budget
buffer bug build building built bulk bunch burden burn burnt burst bury bus business busy but butter
button buy by byte bytes cabinet cable cache cafe cake calculate calculation calendar call calm came
camera camp campaign can canal cancel cancer candidate candy cannot capability capable capacity
capital captain car card care career carpet carrot carry case cash cat catch category caught causal
cause cautious ceiling celebrate cell cent center central century certain certainly chain chair
challenge champion chance change channel chapter character charge charity chart chase chat cheap
cheat check checkpoint checksum cheer cheese chef chest chew chicken child children chocolate choice
choose chose chosen chunk church circle circumstance citizen city civil claim clap class classical
clean clear clearly client clients climate climb clock clone close closed cloth cloud club clue
cluster coach coal coast coat code coffee cognitive coherent coincide cold collapse colleague
collect collection college color colour column combination combine come comfort command commence
comment commercial commission commit commitment committee commodity common communicate communication
community company compare comparison compatible compete competition compile compiler complain
complaint complement complete completely completion complex component compose comprehensive
compressed compression comprise computation computer concentrate concept concern concert concise
conclude conclusion concrete concurrency concurrent condition conduct conference confidence
configuration configure confine confirm conflict conform confuse confusion congress connect
connection consecutive consensus consequence consider considerable consideration consistent console
constant constitute constraint construct consult consumer contact contain container contemporary
content contest context continue continuous contract contrary contribute contribution control
conventional conversation conversations conversion convert convince cook cookie cool coordinate copy
core corn corner corporate corpus correct correction correlation correspond cost cotton could
council count counter country couple courage course court cousin cover coverage cow crash crawl
crazy create creature credible credit crew crime crisis criteria criterion critic critical crop
cross crowd crucial crush cry cultural culture cumulative cup cure currency current currently cursor
curve customer cut cycle dad daily damage dance danger dangerous dare dark data database dataset
date daughter day dead deadline deadlines deal dealer dealt death debate debt debug decade december
decide decimal decision declaration declare decline decorate decrypt deduce deep deer default defeat
defend defense define definite definitely definition degree delay delete deletion deliver delivery
demand democrat democratic demonstrate denote dentist deny department depend dependency deploy
deployment deposit depth derive describe description descriptor desert deserve design designer
desire desk despite destroy detail detect detection determine develop developer development device
diagram dictionary did die diet difference different difficult difficulty dig digest digital
dimension dinner dip direct direction directly director directory dirty disagree disappear disaster
discipline discount discover discuss discussion disease dish disk dislike display distance
distinction distribute distribution district diverse divide division do doctor document does dog
doing dollar domain domestic dominant done door double doubt down download dozen draft drag drama
dramatic draw drawer drawn dream dreamt dress drew drift drink drive driven driver drop drove drown
drug dry duck dump duplicate duration during duty dynamic each ear earlier early earn earth ease
easily east easy eat eaten economic economical economy edge edit editor educate education effect
efficient effort egg eggs eight eighteen eighth eighty either elaborate elder elect election
electricity electronic element elephant eleven eligible eliminate else elsewhere email emails
embedding embrace emerge emergency emotion emphasis emphasize empirical employ employee employer
employment empty enable encoding encounter encourage encryption end ending endpoint enemy energy
engage engine engineer enhance enjoy enormous enough ensure enter entertain entertainment enthusiasm
entire entirely entity entrance entry envelope environment environmental episode equation equipment
equivalent era erase erroneous error escape especially essential establish estate estimate euro
evaluate evaluation even evening event eventually ever every everybody everyone everything
everywhere evidence evident evolve exact exactly exam examination examine example exceed except
exception excessive exchange excite excitement exclude exclusive excuse execute execution executive
exercise exhibition exist existence exit expand expansion expect expectation expense expensive
experience experiment expert explain explanation explicit exploit explore export expose express
expression extend extension extent external extract extreme eye eyes face facility fact factor
factory fade fail failure faith fall fallback fallen false familiar family fan far farm farmer
fashion fast fate father fault favor favorite favour favourite fear feasible feature february fed
federal fee feed feedback feel feeling feet fell felt fence fetch fever few fiction field fifteen
fifth fifty fight figure file fill film filter final finally financial find finding fine finger
fingerprint finish finite fire firm first fish fit fitness five fix fixed flag flash flat fled flew
flexible flight flights float flood floor flow flower flown fluctuate flush fly focus fog fold
folder follow food foot footer for force foreground foreign forest forgave forget forgive forgiven
forgot forgotten fork form formal format former formerly formula fortune forty forward fought found
foundation four fourteen fourth fox fraction frame framework free freedom freeze frequency
frequently fresh friday fridge friend friendly friendship frighten frog from front froze frozen
fruit fuel full fully fun function fund fundamental funeral funny furniture furthermore future gain
game gap garage garden gardens gas gate gateway gather gave gear general generally generate
generation generator generic genuine get gift girl give given glad glance glass global glove glow go
goal goat god goes gold golden golf gone good got gotten govern government grab grace grade
grandfather grandmother grant granularity grape graph grass gray great green greet grew grey grind
ground group grow grown growth guarantee guard guess guest guidance guide guitar gun guy gym habit
habits had hair half hall hand handle handler hang happen happy hard hardly hardware harm harmony
harvest has hash hat hate have having he head header health healthy heap hear heard heart heat
heaven heavy height held hell hello help helper hence her here hereby hero heron hers herself hid
hidden hide hierarchy high highlight highly highway hill him himself hire his historical history hit
hobby hold holder holiday home honey honor honour hope horror horse hospital host hot hotel hour
house household housing how however huge human hundred hung hunt hurry husband hybrid hypothesis i
ice idea identical identifier identify identity ideology idle if ignorant ignore illegal illness
illusion illustrate image imagine immediate immediately immutable impact implement implementation
implicit imply import important impose impossible impress impression improve improvement in inbox
incidence incident inclination include including income incompatible inconsistent increase increment
incremental indeed independence independent index indicate indication indirect individual industry
inevitable inflate inflation influence inform information infrastructure inherent inheritance
initial initialization initiative injure injury innovative input insect insert inside insight insist
inspect inspection inspire install installation instance instead institution instruction
insufficient insurance integer integral integration integrity intend intention interaction interest
interesting interface intermediate internal international internet interrupt interval interview into
intrinsic introduce introduction invalid invariably invariant invent invest investigate investment
invitation invite involve iron is island isolated issue it item iteration iterator its itself jacket
january job join joint journal journey joy judge judgment juice july jump jumps june just justify
keep kept kernel key keyboard keyword kick kid kill kind king kiss kitchen knee knelt knew knife
knock know knowledge known lab label laboratory lack ladder laid lake lamp land landscape language
laptop large largest last late latency later laugh launch law lawyer lay layer layout lazy lead
leader leadership leaf league lean leap learn learnt lease least leather leave leaves lecture led
ledger left leg legal lemon lend length lent less lesson lest let letter level library license lick
lie life lifecycle lifestyle lifetime lift light lightning like likely likewise limit line linear
link lion lip list listen lists literal literature little live load loan local locale locate
location lock log logic logical login long longer longitudinal look lookup loop lord lose loss lost
lot loud love lovely low lower luck lunch machine made magazine mail main mainly maintain
maintenance major majority make man manage management manager manifest manner manual manufacture
many map mapping march margin marginal mark market marriage marry mass master match material matter
maximize maximum may maybe me meal mean meaning means meant meanwhile measure meat mechanical
mechanism media median medical medicine medium meet meeting member membership memories memory men
mention menu mere merely merge mess message met metal method metric microsecond middle midnight
might migration military milk mill million millisecond mind mine minimal minimize minimum minister
minor minority minute mirror miss mission mistake mistaken mix mixture mode model modern modify
modular module mom moment monday money monitor monkey month monthly mood moon more moreover morning
most mostly mother motion motor mount mountain mouse mouth move movement movie movies mr mrs much
mud multi murder muscle museum music must mutual my myself mystery name namespace narrative narrow
nation national native natural nature near nearest nearly necessary neck need negative negotiate
negotiation neighbor neighbour neither nerve nested nests network neutral never nevertheless new
news newspaper next nice night nine nineteen ninety ninth no nobody nod node noise none nonetheless
noon noone nor norm normal normally north nose not notable notation note notes nothing notice notion
novel november now nowhere null number numbers numerous nurse object objective obligation
observation observe obtain obvious obviously occasion occasional occupy occur ocean october of off
offer office officer official offline offset often oh oil ok okay old older on once one ones ongoing
onion online only onto open opening operand operate operation operator opinion opportunity oppose
opposition optimal optimization optimize option optional or orange order ordinal organization
organize origin original other others otherwise ought our ours ourselves out outcome outline output
outside oven over overall overcame overcome overflow overhead overwrite owe own owner pack package
packet page paid pain paint painting pair palace pan panel paper parallel parameter parent park
parking parse parser part partial participant participate particular particularly partition partly
partner partnership party pass passage passenger passion passive password past pasta patch path
patience patient pattern pause pay payload payment peace peak peculiar penalty pending pension
people pepper per percent percentage perception perfect perform performance perhaps period
permission permit persistence persistent person personal personality perspective persuade phase
phenomenon philosophy phone photo phrase physical physics piano pick picture pie piece pig pilot pin
pink pipeline pitch pixel place plain plan plane planet plans plant plastic plate platform plausible
play player playlist please pleasure plenty plot plug plus pm pocket podcast poem poet poetry point
pointer police policy political politics poor popular population pork port portable portion position
positive possess possession possibility possible possibly post poster pot potato potential pound
pour poverty power practice praise pray prayer precise precision predecessor predicate predict
predominant prefer preference preferences prefers prefix preliminary preparation prepare presence
present presentation preserve president press pressure pretend pretty prevent prevention previous
price pride priest primary primitive prince princess principal principle print prior priority prison
privacy private prize probably probe problem procedure proceed process processor produce producer
product production profession professional professor profile profit profound program programme
programmer progress project projection prominent promise promote promotion prompt proof proper
properly property proportion proposal propose prospect protect protection protest protocol proud
prove provenance provide provision proxy psychology public publication publish pull punch punish
purchase purple purpose pursue push put qualify quality quantity quarter quarterly queen query
question questions queue quick quickly quiet quietly quit quite quota rabbit race radio rain raise
ran random range rank rarely rat rate rather ratio rational raw reach react reaction read
readability readable reader readily ready real realise reality realize really reason recall
recalling receive receiver recent recently recipe recipes recognition recognize recommend
recommendation record recording recover recruit recursion recursive red reduce reduction redundant
refer reference reflect reflection reform refresh refuse region register registry regret regular
reject relate relation relational relationship relax release relevant reliable relief religion
religious reluctant rely remain remark remarkable remedy remember remembers remind reminder
reminders remote removal remove rename rent repair repeat replace replacement replica replication
reply report repository represent representation representative reproduce republican reputation
request require requirement rescue research researcher reservation reserve resident resist
resistance resolution resolve resource respect respond response responsibility rest restaurant
restore restriction result retention retire retirement retract retry return reuse reveal revenue
review revolution reward rhythm rice rich ridden ride right rigid ring rise risen risk river road
rob robust rock rode role roll roof room rose rotate rough round rounds router routine row royal rub
ruin rule run runtime rural rush sad safe safety said salad salary sale salt sam same sample sand
sang sat satisfy saturday save saw say scalar scale scan scarce scare scene schedule scheduled
scheduler schema scheme school science scientific scientist scope score scratch scream screen script
sea seal search season seat second secondary secret secretary section sector secure security see
seed seek seem seemed seen segment select selection selector sell semantic semantics send sender
senior sense sensitive sensitivity sent sentence sentinel separate september sequence sequential
serial serialization series serious seriously serve server service session set setting settings
settle setup seven seventeen seventh seventy several severe sew sex sexual shadow shake shaken shall
shallow shame shape shard share shark sharp she shed sheep shelf shell shelter shift shine ship
shock shoe shone shook shoot shop short shorter shot should shoulder shout show shows shut shutdown
sibling sick side sigh sign signal signature significant silence silver similar simple simply
simulation simultaneous since sing singer single sink sister sit site situation six sixteen sixth
sixty size sketch skill skin skip sky sleep slept slice slid slide slip slope slot slow slowly small
smallest smash smell smile smoke smooth snack snake snap snapshot sniff snow so social society
socket soft software soil sold soldier sole solution solve some somebody someone something sometimes
somewhat somewhere son song songs soon sophisticated sorry sort sought sound soup source south
southern space spare spark sparse speak speaker special specific specify sped speech
speed spell spend spent spider spill spin spirit split spoil spoke spoken sponsor spontaneous spoon
sport spot sprang spread spring sprung spun square squeeze stable stack staff stage stake stand
standard star stare stars start state statement static station statistic statistical statistics
status stay steal steel steer step stick still stir stock stole stolen stomach stone stood stop
storage store storm story straight straightforward strange stranger strategy stream street strength
stress stretch strict strike string strong struck structural structure struggle stuck student study
stuff stung style subject submission submit subsequent subset substance substitute subtle succeed
success successful successor such suck suddenly suffer sufficient suffix sugar suggest suggestion
suit sum summary summer sun sunday sung sunshine superficial superset supper supplement supply
support suppose supreme sure surface surgery surprise surround survey survive suspect swallow swam
swear sweep swept swim swing switch swum swung symbol symbolic symmetric sympathy syntax synthesis
system systematic table tackle tag take taken talent talk tangible tap target task tasks taste
taught tax tea teach teacher team tear tease technical technique technology teen teenager teeth
telephone television tell temperature template temple temporal temporary ten tend tendency tension
tensor tenth term terminal terrible terrify territory test text than thank that the their theirs
them theme themes themselves then theoretical theory therapy there thereafter thereby therefore
therein thereof these they thick thin thing things think third thirteen thirty this thorough those
though thought thousand thread threat three threshold threw through throughout throughput throw
thrown thunder thursday thus ticket tickets tie tiger till time timeout timestamp tiny tip tired
title to today todo toe together token told tolerate tomato tomorrow tone tongue tonight too took
tool tooth top topic topics topology total touch tough tour tourist tournament toward towards tower
town trace track trade tradition traditional traffic tragedy train training transaction transfer
transform transition translate transmission transparent transport trap travel treat treatment tree
trend trial trick trigger trillion trip triple trips trivial trouble truck true truly trust truth
try tuesday tune tuple turn tutorial tv twelve twenty twice twist two type typically ugly ultimate
unable unchanged under undergo underlying underneath understand understood undertook undo unicode
uniform union unique unit unite universe university unknown unless unlike unlikely unlock until unto
up update upgrade upload upon upper urban urge us usage use used user username usual usually utility
vacation valid validation valley value vanish variable variance variety various vary vast vector
vegan vegetable vegetarian vehicle venture verb verification verify versatile version versus vertex
very via viable victim victory video view village violence virtual virus visibility visible vision
visit visitor visual vital vocabulary voice volume voluntary volunteer vote wait waiter wake walk
wall wander want war warm warn warning was wash waste watch water wave way we weak wealth weapon
wear weather web website wedding wednesday week weekend weekly weeks weigh weight welcome welfare
well went wept were west western wet whale what whatever wheel when whenever where whereas whereby
wherever whether which whichever while whilst whisper white who whoever whole whom whose why wide
widen widespread widget width wife wild will win wind window wine wing winner winter wipe wisdom
wish with withdraw withdrew within without witness woke woken wolf woman women won wonder wonderful
wood woods wool word words wore work worker workload workout workshop workspace world worn worry
worse worst would wound wrap wrapper wrestle write writer written wrong wrote yard yeah year yell
yellow yes yesterday yet yield you young your yours yourself yourselves youth zero zone zoom
""".split()

# Endings a word may carry after a stem, as continuation pieces: a word
# missing from the vocabulary then splits into a stem and an ending or two,
# as it would with a real vocabulary.
SUFFIXES = [
    "s", "es", "d", "ed", "ing", "ings", "er", "ers", "est", "ly", "y", "ies", "ied", "ness", "ment", "ments",
    "tion", "tions", "sion", "sions", "ation", "ations", "able", "ible", "al", "ial", "ally", "ful", "less",
    "ity", "ities", "ive", "ous", "ious", "ism", "ist", "ists", "ize", "ized", "izes", "izing", "ise", "ised",
    "ance", "ence", "ant", "ent", "ants", "ents", "ship", "hood", "ward", "wards", "wise", "like", "ic", "ics",
    "ical", "ish", "en", "an", "ian", "ians", "ary", "ory", "ery", "ty", "th", "or", "ors", "let", "ling",
    "um", "us", "a", "o", "i", "e", "ee", "ees", "age", "ages", "dom", "fy", "ify", "ified", "ure", "ures",
]


def _doubles_final(word):
    """A short word ending in one vowel and one consonant doubles that
    consonant before an ending that starts with a vowel (plan, planned)."""
    vowels = "aeiou"
    return (3 <= len(word) <= 4 and word[-1] not in vowels + "wxy" and word[-2] in vowels
            and word[-3] not in vowels)


def inflections(word):
    """The plural (or third person), past and -ing forms of `word` by the
    regular rules; a form that is no word costs a vocabulary entry and
    nothing else."""
    if len(word) < 3:
        return []
    vowels = "aeiou"
    if word.endswith(("s", "x", "z", "ch", "sh")):
        plural = word + "es"
    elif word.endswith("y") and word[-2] not in vowels:
        plural = word[:-1] + "ies"
    else:
        plural = word + "s"
    if word.endswith("e"):
        past, ing = word + "d", (word if word.endswith(("ee", "ye", "oe")) else word[:-1]) + "ing"
    elif word.endswith("y") and word[-2] not in vowels:
        past, ing = word[:-1] + "ied", word + "ing"
    elif _doubles_final(word):
        past, ing = word + word[-1] + "ed", word + word[-1] + "ing"
    else:
        past, ing = word + "ed", word + "ing"
    return [plural, past, ing]


def word_characters():
    """The single characters of the vocabulary: printable ASCII (upper case
    is lowered before look-up), then the lower-case letters of Latin-1 and
    Latin Extended-A that keep no accent to strip, Greek, Cyrillic, the kana
    and the first 2,000 CJK unified ideographs."""
    ascii_chars = [chr(c) for c in range(33, 127) if not chr(c).isupper()]
    letters = []
    for lo, hi in ((0xDF, 0x100), (0x100, 0x180), (0x3B1, 0x3CA), (0x430, 0x460), (0x3041, 0x3097),
                   (0x30A1, 0x30FB)):
        for c in range(lo, hi):
            ch = chr(c)
            plain = "".join(x for x in unicodedata.normalize("NFD", ch) if unicodedata.category(x) != "Mn")
            if plain == ch and ch.lower() == ch and unicodedata.category(ch).startswith("L"):
                letters.append(ch)
    cjk = [chr(c) for c in range(0x4E00, 0x4E00 + 2000)] + list("日本語文")
    return ascii_chars, letters, cjk


def fragments(words, size):
    """The `size` most frequent pieces that the words break into: their
    beginnings as word-start pieces and their later parts as continuation
    pieces, two to six characters long, most frequent first, ties in
    alphabetical order."""
    counts = {}
    for word in words:
        for start in range(len(word)):
            for length in range(2, 7):
                if start + length > len(word) or (start == 0 and start + length == len(word)):
                    continue
                piece = word[start:start + length]
                key = piece if start == 0 else "##" + piece
                counts[key] = counts.get(key, 0) + 1
    ranked = sorted(counts.items(), key=lambda kv: (-kv[1], kv[0]))
    return [piece for piece, _ in ranked[:size]]


def build_english_vocab(size):
    """A vocabulary of `size` entries shaped like a real uncased English
    WordPiece vocabulary: the special tokens at their usual ids, common
    English words whole with their regular forms, the numbers to 2030 whole,
    single characters with their continuation forms, common endings and the
    pieces common words break into, so that plain English text costs about
    the tokens a real vocabulary would give it and any text still
    tokenizes."""
    vocab = ["[PAD]"] + ["[unused%d]" % i for i in range(99)] + ["[UNK]", "[CLS]", "[SEP]", "[MASK]"]
    ascii_chars, letters, cjk = word_characters()
    vocab += ascii_chars + letters + cjk
    vocab += ["##" + c for c in ascii_chars + letters if c.isalnum()]
    words = list(dict.fromkeys(COMMON_WORDS + BENCH_WORDS))
    derived = [form for w in words for form in inflections(w)]
    vocab += words + derived
    vocab += [str(n) for n in range(2031)]
    vocab += ["##%02d" % n for n in range(100)]
    vocab += ["##" + s for s in SUFFIXES]
    vocab = list(dict.fromkeys(vocab))
    have = set(vocab)
    extra = [p for p in fragments(list(dict.fromkeys(words + derived)), size) if p not in have]
    vocab += extra[: max(size - len(vocab), 0)]
    filler = 99
    while len(vocab) < size:
        vocab.append("[unused%d]" % filler)
        filler += 1
    return vocab[:size]


# ----------------------------------------------------------------- tokenizer

def is_control(ch):
    if ch in "\t\n\r":
        return False
    return unicodedata.category(ch).startswith("C")


def is_whitespace(ch):
    if ch in " \t\n\r":
        return True
    return unicodedata.category(ch) in ("Zs", "Zl", "Zp")


def is_punctuation(ch):
    cp = ord(ch)
    if 33 <= cp <= 47 or 58 <= cp <= 64 or 91 <= cp <= 96 or 123 <= cp <= 126:
        return True
    return unicodedata.category(ch).startswith("P")


def is_cjk(cp):
    return (0x4E00 <= cp <= 0x9FFF or 0x3400 <= cp <= 0x4DBF or 0x20000 <= cp <= 0x2A6DF
            or 0x2A700 <= cp <= 0x2B73F or 0x2B740 <= cp <= 0x2B81F or 0x2B820 <= cp <= 0x2CEAF
            or 0xF900 <= cp <= 0xFAFF or 0x2F800 <= cp <= 0x2FA1F)


class Tokenizer:
    def __init__(self, vocab, do_lower_case=True):
        self.vocab = {tok: i for i, tok in enumerate(vocab)}
        self.do_lower_case = do_lower_case

    def basic(self, text):
        out = []
        for ch in text:
            cp = ord(ch)
            if cp == 0 or cp == 0xFFFD or is_control(ch):
                continue
            if is_whitespace(ch):
                out.append(" ")
            elif is_cjk(cp):
                out.append(" " + ch + " ")
            else:
                out.append(ch)
        words = []
        for word in "".join(out).split(" "):
            if not word:
                continue
            if self.do_lower_case:
                word = word.lower()
                word = "".join(c for c in unicodedata.normalize("NFD", word)
                               if unicodedata.category(c) != "Mn")
            current = ""
            for ch in word:
                if is_punctuation(ch):
                    if current:
                        words.append(current)
                    current = ""
                    words.append(ch)
                else:
                    current += ch
            if current:
                words.append(current)
        return words

    def wordpiece(self, word):
        if len(word) > 100:
            return ["[UNK]"]
        pieces = []
        start = 0
        while start < len(word):
            end = len(word)
            found = None
            while start < end:
                sub = word[start:end]
                if start > 0:
                    sub = "##" + sub
                if sub in self.vocab:
                    found = sub
                    break
                end -= 1
            if found is None:
                return ["[UNK]"]
            pieces.append(found)
            start = end
        return pieces

    def tokenize(self, text):
        return [p for w in self.basic(text) for p in self.wordpiece(w)]

    def ids(self, tokens):
        return [self.vocab[t] for t in tokens]

    def encode(self, text, max_length):
        toks = self.tokenize(text)[: max(max_length - 2, 0)]
        ids = [self.vocab["[CLS]"]] + self.ids(toks) + [self.vocab["[SEP]"]]
        return ids, [0] * len(ids)

    def encode_pair(self, a, b, max_length):
        ta, tb = self.tokenize(a), self.tokenize(b)
        room = max(max_length - 3, 0)
        while len(ta) + len(tb) > room:
            if len(ta) > len(tb):
                ta.pop()
            else:
                tb.pop()
        cls, sep = self.vocab["[CLS]"], self.vocab["[SEP]"]
        ids = [cls] + self.ids(ta) + [sep] + self.ids(tb) + [sep]
        types = [0] * (len(ta) + 2) + [1] * (len(tb) + 1)
        return ids, types


# ---------------------------------------------------------------- the model

def make_weights(cfg, rng, prefix, head):
    H, I = cfg["hidden_size"], cfg["intermediate_size"]
    std = 0.02 if H >= 256 else 0.2
    w = {}

    def mat(*shape):
        return (rng.standard_normal(shape) * std).astype(np.float32)

    def gain(n):
        return (1.0 + rng.standard_normal(n) * 0.1).astype(np.float32)

    def bias(n):
        return (rng.standard_normal(n) * 0.1).astype(np.float32)

    w[prefix + "embeddings.word_embeddings.weight"] = (rng.standard_normal((cfg["vocab_size"], H)) * 0.5).astype(np.float32)
    w[prefix + "embeddings.position_embeddings.weight"] = (rng.standard_normal((cfg["max_position_embeddings"], H)) * 0.5).astype(np.float32)
    w[prefix + "embeddings.token_type_embeddings.weight"] = (rng.standard_normal((cfg["type_vocab_size"], H)) * 0.5).astype(np.float32)
    w[prefix + "embeddings.LayerNorm.weight"] = gain(H)
    w[prefix + "embeddings.LayerNorm.bias"] = bias(H)
    for n in range(cfg["num_hidden_layers"]):
        p = prefix + "encoder.layer.%d." % n
        for part in ("query", "key", "value"):
            w[p + "attention.self.%s.weight" % part] = mat(H, H)
            w[p + "attention.self.%s.bias" % part] = bias(H)
        w[p + "attention.output.dense.weight"] = mat(H, H)
        w[p + "attention.output.dense.bias"] = bias(H)
        w[p + "attention.output.LayerNorm.weight"] = gain(H)
        w[p + "attention.output.LayerNorm.bias"] = bias(H)
        w[p + "intermediate.dense.weight"] = mat(I, H)
        w[p + "intermediate.dense.bias"] = bias(I)
        w[p + "output.dense.weight"] = mat(H, I)
        w[p + "output.dense.bias"] = bias(H)
        w[p + "output.LayerNorm.weight"] = gain(H)
        w[p + "output.LayerNorm.bias"] = bias(H)
    w[prefix + "pooler.dense.weight"] = mat(H, H)
    w[prefix + "pooler.dense.bias"] = bias(H)
    if head:
        w["classifier.weight"] = mat(1, H)
        w["classifier.bias"] = bias(1)
    return w


_erf = np.vectorize(math.erf)


def layer_norm(x, g, b, eps):
    mean = x.mean(axis=-1, keepdims=True)
    var = ((x - mean) ** 2).mean(axis=-1, keepdims=True)
    return (x - mean) / np.sqrt(var + eps) * g + b


def forward(cfg, w, prefix, ids, types):
    W = {k: v.astype(np.float64) for k, v in w.items()}
    H, heads = cfg["hidden_size"], cfg["num_attention_heads"]
    d = H // heads
    eps = cfg["layer_norm_eps"]
    L = len(ids)
    x = (W[prefix + "embeddings.word_embeddings.weight"][ids]
         + W[prefix + "embeddings.position_embeddings.weight"][:L]
         + W[prefix + "embeddings.token_type_embeddings.weight"][types])
    x = layer_norm(x, W[prefix + "embeddings.LayerNorm.weight"], W[prefix + "embeddings.LayerNorm.bias"], eps)
    for n in range(cfg["num_hidden_layers"]):
        p = prefix + "encoder.layer.%d." % n

        def lin(name, v):
            return v @ W[p + name + ".weight"].T + W[p + name + ".bias"]

        q = lin("attention.self.query", x).reshape(L, heads, d).transpose(1, 0, 2)
        k = lin("attention.self.key", x).reshape(L, heads, d).transpose(1, 0, 2)
        v = lin("attention.self.value", x).reshape(L, heads, d).transpose(1, 0, 2)
        s = q @ k.transpose(0, 2, 1) / math.sqrt(d)
        s = np.exp(s - s.max(axis=-1, keepdims=True))
        s = s / s.sum(axis=-1, keepdims=True)
        ctx = (s @ v).transpose(1, 0, 2).reshape(L, H)
        x = layer_norm(lin("attention.output.dense", ctx) + x,
                       W[p + "attention.output.LayerNorm.weight"], W[p + "attention.output.LayerNorm.bias"], eps)
        h = lin("intermediate.dense", x)
        h = 0.5 * h * (1.0 + _erf(h / math.sqrt(2.0)))
        x = layer_norm(lin("output.dense", h) + x,
                       W[p + "output.LayerNorm.weight"], W[p + "output.LayerNorm.bias"], eps)
    return x, W


# ------------------------------------------------------------ file writing

def safetensors_bytes(tensors):
    header, blobs, offset = {}, [], 0
    for name, arr in tensors.items():
        raw = np.ascontiguousarray(arr, dtype="<f4").tobytes()
        header[name] = {"dtype": "F32", "shape": list(arr.shape), "data_offsets": [offset, offset + len(raw)]}
        blobs.append(raw)
        offset += len(raw)
    header["__metadata__"] = {"format": "pt"}
    text = json.dumps(header, separators=(",", ":")).encode()
    text += b" " * ((8 - len(text) % 8) % 8)
    return struct.pack("<Q", len(text)) + text + b"".join(blobs)


def write_snapshot(root, repo, revision, files):
    repo_dir = os.path.join(root, "models--" + repo.replace("/", "--"))
    blobs = os.path.join(repo_dir, "blobs")
    snap = os.path.join(repo_dir, "snapshots", revision)
    os.makedirs(blobs, exist_ok=True)
    os.makedirs(os.path.join(repo_dir, "refs"), exist_ok=True)
    for name, data in files.items():
        if isinstance(data, str):
            data = data.encode()
        digest = hashlib.sha256(data).hexdigest()
        with open(os.path.join(blobs, digest), "wb") as f:
            f.write(data)
        link = os.path.join(snap, name)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        depth = name.count("/")
        os.symlink("../" * depth + "../../blobs/" + digest, link)
    with open(os.path.join(repo_dir, "refs", "main"), "w") as f:
        f.write(revision)
    return snap


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--kind", choices=["sentence", "cross", "minilm", "minilm-cross"], required=True)
    ap.add_argument("--texts")
    ap.add_argument("--seed", type=int, default=1234)
    ap.add_argument("--repo")
    ap.add_argument("--revision", default="0123456789abcdef0123456789abcdef01234567")
    args = ap.parse_args()
    rng = np.random.default_rng(args.seed)

    if args.kind in ("minilm", "minilm-cross"):
        vocab = build_english_vocab(30522)
        cfg = dict(vocab_size=30522, hidden_size=384, num_hidden_layers=6, num_attention_heads=12,
                   intermediate_size=1536, max_position_embeddings=512, type_vocab_size=2)
        if args.kind == "minilm":
            max_seq, repo = 256, args.repo or "sentence-transformers/all-MiniLM-L6-v2"
        else:
            max_seq, repo = 512, args.repo or "cross-encoder/ms-marco-MiniLM-L-6-v2"
    elif args.kind == "sentence":
        vocab = build_vocab(160)
        cfg = dict(vocab_size=len(vocab) + 8, hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                   intermediate_size=64, max_position_embeddings=40, type_vocab_size=2)
        max_seq, repo = 24, args.repo or "sentence-transformers/tiny-fixture"
    else:
        vocab = build_vocab(160)
        cfg = dict(vocab_size=len(vocab), hidden_size=32, num_hidden_layers=2, num_attention_heads=4,
                   intermediate_size=64, max_position_embeddings=40, type_vocab_size=2)
        max_seq, repo = 20, args.repo or "cross-encoder/tiny-fixture"
    cfg.update(model_type="bert", hidden_act="gelu", layer_norm_eps=1e-12, position_embedding_type="absolute")
    head = args.kind in ("cross", "minilm-cross")
    prefix = "bert." if head else ""
    weights = make_weights(cfg, rng, prefix, head)

    config = dict(cfg, architectures=["BertForSequenceClassification" if head else "BertModel"])
    tok_config = {"do_lower_case": True, "unk_token": "[UNK]", "sep_token": "[SEP]", "pad_token": "[PAD]",
                  "cls_token": "[CLS]", "mask_token": "[MASK]", "tokenize_chinese_chars": True,
                  "strip_accents": None, "model_max_length": max_seq if head else 512}
    files = {
        "config.json": json.dumps(config, indent=2),
        "tokenizer_config.json": json.dumps(tok_config, indent=2),
        "special_tokens_map.json": json.dumps({
            "unk_token": "[UNK]", "sep_token": "[SEP]", "pad_token": "[PAD]", "cls_token": "[CLS]",
            "mask_token": "[MASK]"}),
        "vocab.txt": "\n".join(vocab) + "\n",
        "model.safetensors": safetensors_bytes(weights),
    }
    if not head:
        files["modules.json"] = json.dumps([
            {"idx": 0, "name": "0", "path": "", "type": "sentence_transformers.models.Transformer"},
            {"idx": 1, "name": "1", "path": "1_Pooling", "type": "sentence_transformers.models.Pooling"},
        ])
        files["sentence_bert_config.json"] = json.dumps({"max_seq_length": max_seq, "do_lower_case": False})
        files["1_Pooling/config.json"] = json.dumps({
            "word_embedding_dimension": cfg["hidden_size"], "pooling_mode_cls_token": False,
            "pooling_mode_mean_tokens": True, "pooling_mode_max_tokens": False,
            "pooling_mode_mean_sqrt_len_tokens": False})
    snap = write_snapshot(os.path.join(args.out, "hub"), repo, args.revision, files)

    if args.texts:
        with open(args.texts, encoding="utf-8") as f:
            inputs = json.load(f)
        tok = Tokenizer(vocab)
        ref = {"snapshot": snap, "max_seq_length": max_seq, "items": []}
        for item in inputs:
            if head:
                ids, types = tok.encode_pair(item[0], item[1], max_seq)
                x, W = forward(cfg, weights, prefix, ids, types)
                pooled = np.tanh(W["bert.pooler.dense.weight"] @ x[0] + W["bert.pooler.dense.bias"])
                logits = W["classifier.weight"] @ pooled + W["classifier.bias"]
                ref["items"].append({"ids": ids, "types": types, "logits": logits.tolist()})
            else:
                ids, types = tok.encode(item, max_seq)
                x, _ = forward(cfg, weights, prefix, ids, types)
                ref["items"].append({"tokens": tok.tokenize(item), "ids": ids,
                                     "embedding": x.mean(axis=0).tolist()})
        with open(os.path.join(args.out, "reference.json"), "w", encoding="utf-8") as f:
            json.dump(ref, f)
    print(snap)


if __name__ == "__main__":
    sys.exit(main())
