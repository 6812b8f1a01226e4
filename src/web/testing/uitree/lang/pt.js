var ZorVaneLang_pt={};
